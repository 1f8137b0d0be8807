// Step publisher of the simulator side: every request and response the servicer
// hands in becomes a bulk-publish entry, posted to the Dapr sidecar in batches
// from a background thread, so the RPC path never waits on the network.
#include "kv.hpp"
#include "../../utils/json_encoder_api.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

namespace {

constexpr const char* kModuleName = "kavrel.grpc.server.eventsink";
constexpr const char* kPubsub = "historian";
constexpr const char* kTopic = "sim/unknown";
constexpr const char* kDefaultPort = "3500";

constexpr size_t kPostAbove = 100;            // more waiting entries than this make a post due
constexpr double kPostEvery_s = 1.0;          // ... and so does this much time since the last post
constexpr double kPoll_s = 0.01;
constexpr size_t kMaxPerPost = 1000;          // a post's entries, and its body's bytes: well under
constexpr size_t kMaxPostBytes = 2u << 20;    // the sidecar's 4 MB request limit; also makes a post due
constexpr double kRetryFirst_s = 0.5;      // backoff while the sidecar does not answer
constexpr double kRetryMax_s = 5.0;

// The module, for looking collaborators up at call time (tests replace them).
// Leaked on purpose: the module lives as long as the interpreter.
PyObject* g_module = nullptr;

py::object mod_attr(const char* name) {
    return py::reinterpret_borrow<py::object>(g_module).attr(name);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---------------------------------------------------------------- entry ids

// Bumped in a forked child, so it never repeats its parent's ids.
std::atomic<unsigned> g_fork_generation{0};

// Appends a random (version 4) UUID in canonical text form, without a system call per id.
void append_uuid4(std::string& out) {
    thread_local std::mt19937_64 rng;
    thread_local unsigned seeded_for = ~0u;
    unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
    if (seeded_for != generation) {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        rng.seed(seq);
        seeded_for = generation;
    }
    uint8_t b[16];
    uint64_t hi = rng(), lo = rng();
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<uint8_t>(hi >> (8 * i));
        b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    char buf[36];
    int pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) buf[pos++] = '-';
        buf[pos++] = hex[b[i] >> 4];
        buf[pos++] = hex[b[i] & 0x0f];
    }
    out.append(buf, sizeof buf);
}

// ---------------------------------------------------------------- sink state

// The collaborators as the module bound them: records of texts and wire
// messages are written in C++ only while these are still in place.
PyObject* g_json = nullptr;
PyObject* g_json_encoder = nullptr;
PyObject* g_name_json = nullptr;
PyObject* g_name_encoder = nullptr;
const kv_json::RecordWriter* g_writer = nullptr;

// A waiting entry: the JSON text of its bulk-publish entry, or, for a record
// of texts and wire messages, the record taken apart, written out by the
// batching thread without the GIL.
struct Waiting {
    std::string entry;
    kv_json::Captured record;
    size_t size = 0;
};

// The entry's text: {"entryId": ..., "event": <the record's JSON as a JSON string>, ...}.
void append_entry(std::string& out, const char* event, size_t size) {
    out.append("{\"entryId\": \"");
    append_uuid4(out);
    out.append("\", \"event\": ");
    g_writer->append_ascii_string(out, event, size);
    out.append(", \"contentType\": \"application/json\"}");
}

// Writes a captured record's entry; false if it cannot be written. No GIL needed.
bool write_entry(Waiting& w) {
    if (!w.entry.empty()) return true;
    thread_local std::string event;
    event.clear();
    if (!g_writer->write_captured(w.record, &event)) return false;
    w.entry.reserve(event.size() + event.size() / 16 + 128);
    append_entry(w.entry, event.data(), event.size());
    w.record = {};
    w.size = w.entry.size();
    if (event.capacity() > (4u << 20)) std::string().swap(event);
    return true;
}

// What a sink keeps beside its public attributes. Whoever holds `lock`
// touches no Python object: the holder may run without the GIL, and a thread
// holding the GIL never waits for the lock (kv::with_lock).
struct Core {
    bool enabled = true;
    std::string url;
    double post_timeout_s = 5.0;
    size_t max_waiting = 10000;
    size_t max_waiting_bytes = 8u << 20;
    std::mutex lock;
    std::deque<Waiting> waiting;           // oldest first
    size_t waiting_bytes = 0;              // under lock
    std::atomic<size_t> waiting_count_now{0};  // copies for the batching loop's due test
    std::atomic<size_t> waiting_bytes_now{0};
    std::atomic<uint64_t> dropped{0};      // entries dropped at a cap, ever
    uint64_t dropped_logged = 0;           // statistics thread only
};

Core& core_of(py::handle self) {
    return *py::reinterpret_borrow<py::capsule>(self.attr("_core")).get_pointer<Core>();
}

// Calls that may release the GIL go through kv::blocking_call: both threads
// are daemons that the interpreter may end inside such a call at exit.
void log(py::handle self, const std::string& text) {
    py::list tags;
    tags.append(self.attr("sim_id"));
    kv::blocking_call(mod_attr("logger").attr("log"), py::make_tuple(text, tags));
}

void sleep(py::handle seconds) {
    kv::blocking_call(mod_attr("time").attr("sleep"), py::make_tuple(seconds));
}

// Drops the oldest entries beyond the caps, keeping at least the newest (lock held).
void trim_to_caps(Core& core) {
    size_t dropped = 0;
    while (core.waiting.size() > core.max_waiting ||
           (core.waiting_bytes > core.max_waiting_bytes && core.waiting.size() > 1)) {
        core.waiting_bytes -= core.waiting.front().size;
        core.waiting.pop_front();
        ++dropped;
    }
    if (dropped) core.dropped.fetch_add(dropped, std::memory_order_relaxed);
    core.waiting_count_now.store(core.waiting.size(), std::memory_order_relaxed);
    core.waiting_bytes_now.store(core.waiting_bytes, std::memory_order_relaxed);
}

// The entries due for one post, oldest first, leaving the rest waiting (lock held).
std::vector<Waiting> take_entries(Core& core) {
    std::vector<Waiting> taken;
    size_t bytes = 0;
    while (!core.waiting.empty() && taken.size() < kMaxPerPost &&
           (taken.empty() || bytes + core.waiting.front().size <= kMaxPostBytes)) {
        bytes += core.waiting.front().size;
        taken.push_back(std::move(core.waiting.front()));
        core.waiting.pop_front();
    }
    core.waiting_bytes -= bytes;
    trim_to_caps(core);
    return taken;
}

// Puts the entries of a failed post back in front of those that came meanwhile (lock held).
void give_back(Core& core, std::vector<Waiting>& taken) {
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        core.waiting_bytes += it->size;
        core.waiting.push_front(std::move(*it));
    }
    taken.clear();
    trim_to_caps(core);
}

// The body of a post, as json.dumps writes the list of entries: allocated with
// the GIL, filled without it.
py::object post_body(const std::vector<Waiting>& entries) {
    size_t size = 2;
    for (const auto& e : entries) size += e.entry.size();
    if (entries.size() > 1) size += 2 * (entries.size() - 1);
    PyObject* body = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!body) throw py::error_already_set();
    char* out = PyBytes_AS_STRING(body);
    kv::without_gil([&] {
        char* p = out;
        *p++ = '[';
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) {
                *p++ = ',';
                *p++ = ' ';
            }
            std::memcpy(p, entries[i].entry.data(), entries[i].entry.size());
            p += entries[i].entry.size();
        }
        *p = ']';
    });
    return py::reinterpret_steal<py::object>(body);
}

std::string error_text(const py::error_already_set& e) {
    std::string kind = py::str(py::type::handle_of(e.value()).attr("__name__"));
    std::string text = py::str(e.value());
    return text.empty() ? kind : kind + ": " + text;
}

std::string port_setting(py::handle self, py::object environ) {
    py::object value = environ.attr("get")("DAPR_HTTP_PORT");
    if (value.is_none()) return kDefaultPort;
    std::string text = py::str(value);
    bool digits = !text.empty() && text.size() <= 5 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && std::stoi(text) > 0 && std::stoi(text) < 65536) return text;
    log(self, "Ignoring DAPR_HTTP_PORT=" + text + ", not a port number; posting to port " + kDefaultPort);
    return kDefaultPort;
}

// ---------------------------------------------------------------- members

void construct(py::object self, py::object is_enabled) {
    py::object environ = mod_attr("os").attr("environ");
    self.attr("sim_id") = environ.attr("get")("KAVREL_SIM_ID", "sim-unknown");
    log(self, "Initalized historian sink");
    self.attr("items_processed") = 0;

    auto* core = new Core();
    self.attr("_core") = py::capsule(core, [](void* p) { delete static_cast<Core*>(p); });
    core->enabled = py::bool_(is_enabled);
    if (!core->enabled) {
        log(self, "Not initializing historian sink as it is disabled");
        return;
    }
    core->url = "http://localhost:" + port_setting(self, environ) + "/v1.0-alpha1/publish/bulk/" + kPubsub +
                "/" + kTopic;
    core->post_timeout_s = mod_attr("POST_TIMEOUT_S").cast<double>();
    core->max_waiting = static_cast<size_t>(std::max<Py_ssize_t>(1, mod_attr("MAX_WAITING").cast<Py_ssize_t>()));
    core->max_waiting_bytes =
        static_cast<size_t>(std::max<Py_ssize_t>(1, mod_attr("MAX_WAITING_BYTES").cast<Py_ssize_t>()));

    py::object Thread = mod_attr("threading").attr("Thread");
    py::object thread = Thread("target"_a = self.attr("_process_batch"), "name"_a = "historian-batch",
                               "daemon"_a = true);
    self.attr("thread") = thread;
    thread.attr("start")();
    py::object thread_log = Thread("target"_a = self.attr("_log_stats"), "name"_a = "historian-stats",
                                   "daemon"_a = true);
    self.attr("thread_log") = thread_log;
    thread_log.attr("start")();
}

// The waiting entries, as a list of dictionaries (a copy).
py::object waiting_entries(py::object self) {
    Core& core = core_of(self);
    std::string text = "[";
    kv::with_lock(core.lock, [&] {
        for (const auto& e : core.waiting) {
            Waiting copy = e;
            if (!write_entry(copy)) continue;
            if (text.size() > 1) text.append(", ");
            text.append(copy.entry);
        }
    });
    text.push_back(']');
    return mod_attr("json").attr("loads")(py::str(text));
}

void log_stats(py::object self, py::object interval_s) {
    Core& core = core_of(self);
    std::string interval = py::str(interval_s);
    for (;;) {
        sleep(interval_s);
        // Read and reset with the GIL held throughout: add_item cannot slip in between.
        py::object count = self.attr("items_processed");
        self.attr("items_processed") = 0;
        log(self, "Added " + std::string(py::str(count)) + " items in the last " + interval + " seconds");
        uint64_t dropped = core.dropped.load(std::memory_order_relaxed);
        if (dropped != core.dropped_logged) {
            log(self, "Dropped " + std::to_string(dropped - core.dropped_logged) + " waiting entries in the last " +
                          interval + " seconds: at most " + std::to_string(core.max_waiting) +
                          " wait for the sidecar");
            core.dropped_logged = dropped;
        }
    }
}

// One post of a prebuilt body; the error text, empty when it went through.
std::string post(Core& core, py::object body) {
    // The reply is not examined: anything the sidecar answers counts as delivered.
    py::dict kwargs("data"_a = body, "headers"_a = py::dict("Content-Type"_a = "application/json"),
                    "timeout"_a = core.post_timeout_s);
    try {
        kv::blocking_call(mod_attr("requests").attr("post"), py::make_tuple(core.url), kwargs);
    } catch (py::error_already_set& e) {
        return error_text(e);
    }
    return {};
}

void process_batch(py::object self) {
    Core& core = core_of(self);
    auto last_post = Clock::now();
    bool failing = false;
    double retry_in_s = kRetryFirst_s;
    auto next_try = Clock::now();
    unsigned failed_tries = 0;
    uint64_t dropped_at_success = 0;

    for (;;) {
        bool due;
        if (failing) {
            due = Clock::now() >= next_try;
        } else {
            due = core.waiting_count_now.load(std::memory_order_relaxed) > kPostAbove ||
                  core.waiting_bytes_now.load(std::memory_order_relaxed) >= kMaxPostBytes ||
                  seconds_since(last_post) > kPostEvery_s;
        }
        if (due) {
            std::vector<Waiting> taken;
            kv::without_gil([&] {
                {
                    std::lock_guard<std::mutex> guard(core.lock);
                    taken = take_entries(core);
                }
                // Wire bytes nested deeper than any serializer writes cannot occur; such an
                // entry would be dropped.
                size_t before = taken.size();
                taken.erase(std::remove_if(taken.begin(), taken.end(), [](Waiting& w) { return !write_entry(w); }),
                            taken.end());
                if (taken.size() != before) core.dropped.fetch_add(before - taken.size(), std::memory_order_relaxed);
            });
            std::string error = post(core, post_body(taken));
            if (error.empty()) {
                kv::without_gil([&] { std::vector<Waiting>().swap(taken); });
                last_post = Clock::now();
                uint64_t dropped = core.dropped.load(std::memory_order_relaxed);
                if (failing) {
                    failing = false;
                    log(self, "Posting to the sidecar again after " + std::to_string(failed_tries) +
                                  " failed attempts; " + std::to_string(dropped - dropped_at_success) +
                                  " waiting entries were dropped meanwhile");
                }
                dropped_at_success = dropped;
            } else {
                kv::without_gil([&] {
                    std::lock_guard<std::mutex> guard(core.lock);
                    give_back(core, taken);
                });
                if (!failing) {
                    failing = true;
                    failed_tries = 0;
                    retry_in_s = kRetryFirst_s;
                    log(self, "Cannot post to the sidecar at " + core.url + " (" + error +
                                  "); keeping at most " + std::to_string(core.max_waiting) +
                                  " entries and retrying");
                }
                ++failed_tries;
                next_try = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(retry_in_s));
                retry_in_s = std::min(retry_in_s * 2, kRetryMax_s);
            }
        }
        sleep(py::float_(kPoll_s));
    }
}

void process_batch_items(py::object self, py::object items) {
    Core& core = core_of(self);
    // The reply is not examined: anything the sidecar answers counts as delivered.
    py::dict kwargs("json"_a = items, "timeout"_a = core.post_timeout_s);
    kv::blocking_call(mod_attr("requests").attr("post"), py::make_tuple(core.url), kwargs);
}

// True while `json` and `JsonEncoder` are the ones the module bound.
bool originals_in_place() {
    PyObject* json = PyObject_GetAttr(g_module, g_name_json);
    PyObject* encoder = PyObject_GetAttr(g_module, g_name_encoder);
    bool same = json == g_json && encoder == g_json_encoder;
    Py_XDECREF(json);
    Py_XDECREF(encoder);
    if (!json || !encoder) throw py::error_already_set();
    return same;
}

void count_item(py::handle self) {
    py::object count = self.attr("items_processed");
    PyObject* next = PyNumber_Add(count.ptr(), py::int_(1).ptr());
    if (!next) throw py::error_already_set();
    self.attr("items_processed") = py::reinterpret_steal<py::object>(next);
}

void add_item(py::object self, py::object item) {
    Core& core = core_of(self);
    // Records of texts and wire messages cannot fail to encode: a disabled
    // sink, which would drop the text, skips them; an enabled one keeps the
    // messages' wire bytes and the batching thread writes the JSON.
    int writable = originals_in_place() ? g_writer->write_record(item.ptr(), nullptr) : 0;
    if (writable < 0) throw py::error_already_set();
    if (!core.enabled && writable) {
        count_item(self);
        return;
    }
    Waiting w;
    int captured = writable ? g_writer->capture_record(item.ptr(), &w.record) : 0;
    if (captured < 0) throw py::error_already_set();
    if (captured) {
        w.size = w.record.size();
    } else {
        py::object event = mod_attr("json").attr("dumps")(item, "cls"_a = mod_attr("JsonEncoder"));
        if (core.enabled) {
            w.entry.reserve(static_cast<size_t>(PyUnicode_GET_LENGTH(event.ptr())) + 128);
            w.entry.append("{\"entryId\": \"");
            append_uuid4(w.entry);
            w.entry.append("\", \"event\": ");
            if (g_writer->append_py_string(w.entry, event.ptr()) < 0) throw py::error_already_set();
            w.entry.append(", \"contentType\": \"application/json\"}");
            w.size = w.entry.size();
        }
    }
    if (core.enabled) {
        kv::with_lock(core.lock, [&] {
            core.waiting_bytes += w.size;
            core.waiting.push_back(std::move(w));
            trim_to_caps(core);
        });
    }
    count_item(self);
}

}  // namespace

PYBIND11_MODULE(eventsink, m) {
    m.doc() = "Step publisher: posts the simulator service's requests and responses to the sidecar.";
    g_module = m.inc_ref().ptr();
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });

    m.attr("os") = py::module_::import("os");
    m.attr("json") = py::module_::import("json");
    m.attr("threading") = py::module_::import("threading");
    m.attr("time") = py::module_::import("time");
    m.attr("requests") = py::module_::import("requests");
    py::module_ json_encoder = py::module_::import("kavrel.utils.json_encoder");
    m.attr("JsonEncoder") = json_encoder.attr("JsonEncoder");
    g_json = py::object(m.attr("json")).inc_ref().ptr();
    g_json_encoder = py::object(m.attr("JsonEncoder")).inc_ref().ptr();
    g_name_json = PyUnicode_InternFromString("json");
    g_name_encoder = PyUnicode_InternFromString("JsonEncoder");
    g_writer = static_cast<const kv_json::RecordWriter*>(
        PyCapsule_GetPointer(json_encoder.attr("_record_writer").ptr(), kv_json::kCapsuleName));
    if (!g_writer) throw py::error_already_set();
    py::object logger_util = py::module_::import("kavrel.utils.logger");
    m.attr("logger_util") = logger_util;
    m.attr("logger") = logger_util.attr("get_logger")(kModuleName);

    // Settings read by each sink at construction.
    m.attr("POST_TIMEOUT_S") = 5.0;   // a post not answered by then counts as failed
    m.attr("MAX_WAITING") = 10000;    // entries kept while the sidecar does not answer
    m.attr("MAX_WAITING_BYTES") = 8 << 20;   // ... and their bytes, whichever cap comes first

    kv::Class(m, "HistorianSink")
        .def("__init__", "self, is_enabled: bool = True", construct)
        .def("_log_stats", "self, interval_s=5", log_stats)
        .def("_process_batch", "self", process_batch)
        .def("_process_batch_items", "self, items: list", process_batch_items)
        .def("add_item", "self, item", add_item)
        .prop("_batch", waiting_entries)
        .finish();
    m.attr("HistorianSink").attr("_process_batch").attr("__doc__") =
        "Process the batch of items, either per second or per 100";
}
