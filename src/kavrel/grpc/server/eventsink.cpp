// Step publisher of the simulator side: every request and response the servicer
// hands in becomes a bulk-publish entry, posted to the Dapr sidecar in batches
// from a background thread, so the RPC path never waits on the network.
#include "kv.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace {

constexpr const char* kModuleName = "kavrel.grpc.server.eventsink";
constexpr const char* kPubsub = "historian";
constexpr const char* kTopic = "sim/unknown";
constexpr const char* kDefaultPort = "3500";

constexpr Py_ssize_t kPostAbove = 100;     // more waiting entries than this make a post due
constexpr double kPostEvery_s = 1.0;       // ... and so does this much time since the last post
constexpr double kPoll_s = 0.01;
constexpr Py_ssize_t kMaxPerPost = 1000;   // keeps a backlog's posts under the sidecar's body limit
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

// A random (version 4) UUID in canonical text form, without a system call per id.
py::str uuid4_text() {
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
    char out[36];
    int pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
        out[pos++] = hex[b[i] >> 4];
        out[pos++] = hex[b[i] & 0x0f];
    }
    return py::str(out, sizeof out);
}

// ---------------------------------------------------------------- sink state

// What a sink keeps beside its public attributes. Only the batching thread
// touches the retry state; the rest is fixed at construction.
struct Core {
    bool enabled = true;
    std::string url;
    double post_timeout_s = 5.0;
    Py_ssize_t max_waiting = 10000;
    std::mutex batch_lock;                 // guards the `_batch` attribute and its list
    std::atomic<uint64_t> dropped{0};      // entries dropped at the cap, ever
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

// Drops the oldest entries beyond the cap (batch lock held).
void trim_to_cap(Core& core, PyObject* batch) {
    Py_ssize_t excess = PyList_GET_SIZE(batch) - core.max_waiting;
    if (excess <= 0) return;
    if (PyList_SetSlice(batch, 0, excess, nullptr) < 0) throw py::error_already_set();
    core.dropped.fetch_add(static_cast<uint64_t>(excess), std::memory_order_relaxed);
}

// Takes the entries due for one post, oldest first, leaving the rest waiting.
py::list take_entries(py::handle self, Core& core) {
    std::lock_guard<std::mutex> guard(core.batch_lock);
    py::list batch = self.attr("_batch");
    if (PyList_GET_SIZE(batch.ptr()) <= kMaxPerPost) {
        self.attr("_batch") = py::list();
        return batch;
    }
    py::list head = batch[py::slice(0, kMaxPerPost, 1)];
    if (PyList_SetSlice(batch.ptr(), 0, kMaxPerPost, nullptr) < 0) throw py::error_already_set();
    return head;
}

// Puts the entries of a failed post back in front of those that came meanwhile.
void give_back(py::handle self, Core& core, py::list items) {
    std::lock_guard<std::mutex> guard(core.batch_lock);
    py::list batch = self.attr("_batch");
    if (PyList_SetSlice(batch.ptr(), 0, 0, items.ptr()) < 0) throw py::error_already_set();
    trim_to_cap(core, batch.ptr());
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
    self.attr("_batch") = py::list();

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
    core->max_waiting = std::max<Py_ssize_t>(1, mod_attr("MAX_WAITING").cast<Py_ssize_t>());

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
            Py_ssize_t waiting;
            {
                std::lock_guard<std::mutex> guard(core.batch_lock);
                waiting = PyList_GET_SIZE(self.attr("_batch").ptr());
            }
            due = waiting > kPostAbove || seconds_since(last_post) > kPostEvery_s;
        }
        if (due) {
            py::list items = take_entries(self, core);
            std::string error;
            try {
                kv::blocking_call(self.attr("_process_batch_items"), py::make_tuple(items));
            } catch (py::error_already_set& e) {
                error = error_text(e);
            }
            if (error.empty()) {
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
                give_back(self, core, items);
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

void add_item(py::object self, py::object item) {
    py::object event = mod_attr("json").attr("dumps")(item, "cls"_a = mod_attr("JsonEncoder"));
    Core& core = core_of(self);
    if (core.enabled) {
        py::dict entry;
        entry["entryId"] = uuid4_text();
        entry["event"] = event;
        entry["contentType"] = "application/json";
        std::lock_guard<std::mutex> guard(core.batch_lock);
        py::object batch = self.attr("_batch");
        if (PyList_Append(batch.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        trim_to_cap(core, batch.ptr());
    }
    py::object count = self.attr("items_processed");
    PyObject* next = PyNumber_Add(count.ptr(), py::int_(1).ptr());
    if (!next) throw py::error_already_set();
    self.attr("items_processed") = py::reinterpret_steal<py::object>(next);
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
    m.attr("JsonEncoder") = py::module_::import("kavrel.utils.json_encoder").attr("JsonEncoder");
    py::object logger_util = py::module_::import("kavrel.utils.logger");
    m.attr("logger_util") = logger_util;
    m.attr("logger") = logger_util.attr("get_logger")(kModuleName);

    // Settings read by each sink at construction.
    m.attr("POST_TIMEOUT_S") = 5.0;   // a post not answered by then counts as failed
    m.attr("MAX_WAITING") = 10000;    // entries kept while the sidecar does not answer

    kv::Class(m, "HistorianSink")
        .def("__init__", "self, is_enabled: bool = True", construct)
        .def("_log_stats", "self, interval_s=5", log_stats)
        .def("_process_batch", "self", process_batch)
        .def("_process_batch_items", "self, items: list", process_batch_items)
        .def("add_item", "self, item", add_item)
        .finish();
    m.attr("HistorianSink").attr("_process_batch").attr("__doc__") =
        "Process the batch of items, either per second or per 100";
}
