// Step publisher of the simulator side: every request and response the servicer
// hands in becomes a bulk-publish entry, posted to the Dapr sidecar in batches
// from a background thread, so the RPC path never waits on the network.
#include "kv.hpp"
#include "../../common.hpp"
#include "../../utils/json_encoder_api.hpp"
#include "entryid.hpp"
#include "sidecar_http.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace {

constexpr const char* pubsub = "historian";
constexpr const char* topic = "sim/unknown";
constexpr const char* default_port = "3500";

constexpr size_t post_above = 100;              // more waiting entries than this make a post due
constexpr double post_every_seconds = 1.0;      // ... and so does this much time since the last post
constexpr double poll_seconds = 0.01;
constexpr size_t max_per_post = 1000;           // a post's entries, and its body's bytes: well under
constexpr size_t max_post_bytes = 2u << 20;     // the sidecar's 4 MB request limit; also makes a post due
constexpr int too_large = 413;                  // the sidecar's answer to a body over its limit
constexpr double retry_first_seconds = 0.5;     // backoff while the sidecar does not answer
constexpr double retry_max_seconds = 5.0;
constexpr double default_post_timeout_s = 5.0;  // a whole post: connecting, sending, the reply
constexpr double max_post_timeout_s = 86400.0;

// The module's collaborators and settings, looked up at call time (tests
// replace them). Records of texts and wire messages are written in C++ only
// while `json` and `JsonEncoder` are the ones bound at load; posts go out in
// C++ only while `requests` is.
kv::Collaborator os{"os", "os", kv::whole};
kv::Collaborator json{"json", "json", kv::whole};
kv::Collaborator threading{"threading", "threading", kv::whole};
kv::Collaborator time_{"time", "time", kv::whole};
kv::Collaborator requests{"requests", "requests", kv::whole};
kv::Collaborator<const kv_json::RecordWriter> JsonEncoder{"JsonEncoder", "kavrel.utils.json_encoder", "JsonEncoder",
                                                          "_record_writer"};
kv::Collaborator logger_util{"logger_util", "kavrel.utils.logger", kv::whole};
kv::Collaborator logger{kv::own_logger};
// The sinks whose waiting entries are posted when the process ends.
kv::Own sinks{"_sinks", [](py::module_) { return py::module_::import("weakref").attr("WeakSet")(); }};
// Settings read by each sink at construction.
kv::Setting POST_TIMEOUT_S{"POST_TIMEOUT_S", default_post_timeout_s};  // a post not done by then counts as failed
kv::Setting MAX_WAITING{"MAX_WAITING", 10000};  // entries kept while the sidecar does not answer
kv::Setting MAX_WAITING_BYTES{"MAX_WAITING_BYTES", 8 << 20};  // ... and their bytes, whichever cap comes first

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---------------------------------------------------------------- sink state

// A waiting entry: the JSON text of its bulk-publish entry, or, for a record
// of texts and wire messages, the record taken apart, written out by the
// batching thread without the GIL.
struct Waiting {
    std::string entry;
    kv_json::Captured record;
    size_t size = 0;
};

// An entry's text around its event (the record's JSON as a JSON string):
// {"entryId": ..., "event": <event>, "contentType": ...}.
void open_entry(std::string& out) {
    out.append("{\"entryId\": \"");
    entryid::append_uuid4(out);
    out.append("\", \"event\": ");
}

void close_entry(std::string& out) { out.append(", \"contentType\": \"application/json\"}"); }

void append_entry(std::string& out, const char* event, size_t size) {
    open_entry(out);
    JsonEncoder.fast()->append_ascii_string(out, event, size);
    close_entry(out);
}

// Writes a captured record's entry; false if it cannot be written. No GIL needed.
bool write_entry(Waiting& w) {
    if (!w.entry.empty()) return true;
    thread_local std::string event;
    event.clear();
    if (!JsonEncoder.fast()->write_captured(w.record, &event)) return false;
    w.entry.reserve(event.size() + event.size() / 16 + 128);
    append_entry(w.entry, event.data(), event.size());
    w.record = {};
    w.size = w.entry.size();
    if (event.capacity() > (4u << 20)) std::string().swap(event);
    return true;
}

struct RequestsPost;

// What a sink keeps beside its public attributes. Whoever holds `lock`
// touches no Python object: the holder may run without the GIL, and a thread
// holding the GIL never waits for the lock (kv::with_lock).
//
// Posting takes a token (`posting`): the batching thread takes it with the
// entries of each post, the last post at the end of the process for good.
// The connection, the body and what goes with them are the holder's.
struct Core {
    bool enabled = true;
    pid_t pid = 0;                         // of the process whose threads post
    std::string url;
    std::string port, path;                // of url, whose host is localhost
    sidecar_http::Connection http;         // token holder only
    std::string body;                      // token holder only: the post body, reused
    std::vector<std::pair<size_t, size_t>> spans;  // ... and where each entry lies in it
    double post_timeout_s = default_post_timeout_s;
    std::shared_ptr<RequestsPost> requests_post;  // token holder only: the last one
    std::atomic<size_t> post_cap{max_post_bytes};  // a post's bytes; lowered after a 413 by the holder
    size_t max_waiting = 10000;
    size_t max_waiting_bytes = 8u << 20;
    std::mutex lock;
    std::condition_variable token_back;    // `posting` went false
    bool posting = false;                  // under lock: the token is taken
    bool closing = false;                  // under lock: the process ends, the batching loop posts no more
    bool gave_up = false;                  // under lock: the last post waited for the token in vain
    size_t in_flight = 0;                  // under lock: entries the batching thread took
    std::deque<Waiting> waiting;           // oldest first
    size_t waiting_bytes = 0;              // under lock
    std::atomic<size_t> waiting_count_now{0};  // copies for the batching loop's due test
    std::atomic<size_t> waiting_bytes_now{0};
    std::atomic<uint64_t> dropped_at_count{0};  // entries dropped at each cap, ever
    std::atomic<uint64_t> dropped_at_bytes{0};
    uint64_t logged_at_count = 0, logged_at_bytes = 0;  // statistics thread only

    uint64_t dropped() const {
        return dropped_at_count.load(std::memory_order_relaxed) + dropped_at_bytes.load(std::memory_order_relaxed);
    }
};

Core& core_of(py::handle self) {
    return *py::reinterpret_borrow<py::capsule>(self.attr("_core")).get_pointer<Core>();
}

// Calls that may release the GIL go through kv::blocking_call: both threads
// are daemons that the interpreter may end inside such a call at exit.
void log(py::handle self, const std::string& text) {
    py::list tags = common::tags_of(self.attr("sim_id"));
    kv::blocking_call(logger.get().attr("log"), py::make_tuple(text, tags));
}

void sleep(py::handle seconds) {
    kv::blocking_call(time_.get().attr("sleep"), py::make_tuple(seconds));
}

// Drops the oldest entries beyond the caps, keeping at least the newest (lock held).
void trim_to_caps(Core& core) {
    size_t at_count = 0, at_bytes = 0;
    while (core.waiting.size() > core.max_waiting ||
           (core.waiting_bytes > core.max_waiting_bytes && core.waiting.size() > 1)) {
        ++(core.waiting.size() > core.max_waiting ? at_count : at_bytes);
        core.waiting_bytes -= core.waiting.front().size;
        core.waiting.pop_front();
    }
    if (at_count) core.dropped_at_count.fetch_add(at_count, std::memory_order_relaxed);
    if (at_bytes) core.dropped_at_bytes.fetch_add(at_bytes, std::memory_order_relaxed);
    core.waiting_count_now.store(core.waiting.size(), std::memory_order_relaxed);
    core.waiting_bytes_now.store(core.waiting_bytes, std::memory_order_relaxed);
}

// Takes the entries due for one post, oldest first, leaving the rest waiting,
// and with them the post token unless `holder` holds it already. False,
// taking nothing, once the process ends (for the batching loop). The lock is
// held only while they are moved out. No GIL needed.
bool take_entries(Core& core, std::vector<Waiting>& taken, bool holder) {
    taken.reserve(max_per_post);
    size_t bytes = 0, cap = core.post_cap.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(core.lock);
    if (!holder) {
        if (core.closing || core.posting) return false;
        core.posting = true;
    }
    while (!core.waiting.empty() && taken.size() < max_per_post &&
           (taken.empty() || bytes + core.waiting.front().size <= cap)) {
        bytes += core.waiting.front().size;
        taken.push_back(std::move(core.waiting.front()));
        core.waiting.pop_front();
    }
    if (!holder) core.in_flight = taken.size();
    core.waiting_bytes -= bytes;
    trim_to_caps(core);
    return true;
}

// Gives the post token back. No GIL needed.
void give_token_back(Core& core) noexcept {
    {
        std::lock_guard<std::mutex> guard(core.lock);
        core.posting = false;
        core.in_flight = 0;
    }
    core.token_back.notify_all();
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

// What writing a post's body met, for the log.
struct BodyNotes {
    size_t cap = 0;          // the post cap the body was written under
    size_t alone = 0;        // the size of an entry over the post cap, posted alone
    size_t unwritable = 0;   // entries dropped: their records could not be written
};

// Writes the body of a post into core.body, as json.dumps writes the list of
// entries, straight from the captured records, and closes it before it grows
// past the post cap as written: the entries that do not fit go back to wait,
// their text kept. An entry over the cap by itself goes alone. No GIL needed.
BodyNotes build_body(Core& core, std::vector<Waiting>& taken) {
    BodyNotes notes;
    const size_t cap = notes.cap = core.post_cap.load(std::memory_order_relaxed);
    std::string& body = core.body;
    body.clear();
    core.spans.clear();
    size_t estimate = 2;
    for (const auto& w : taken) estimate += 2 + (w.entry.empty() ? w.size / 3 * 4 + w.size / 8 + 256 : w.entry.size());
    body.reserve(std::min(estimate, cap));
    body.push_back('[');
    thread_local std::string event;
    sidecar_http::Pacer pace;
    size_t kept = 0, next = 0;
    for (; next < taken.size(); ++next) {
        Waiting& w = taken[next];
        pace(body.size());
        size_t mark = body.size();
        if (kept) body.append(", ");
        size_t begin = body.size();
        if (!w.entry.empty()) {
            body.append(w.entry);
        } else {
            event.clear();
            if (!JsonEncoder.fast()->write_captured(w.record, &event)) {
                body.resize(mark);
                ++notes.unwritable;
                continue;
            }
            append_entry(body, event.data(), event.size());
        }
        if (body.size() + 1 > cap) {  // with the closing bracket
            if (kept) {
                // Waits for the next post, written once.
                w.entry.assign(body, begin, body.size() - begin);
                w.record = {};
                w.size = w.entry.size();
                body.resize(mark);
                break;
            }
            notes.alone = body.size() + 1;
        }
        core.spans.emplace_back(begin, body.size() - begin);
        if (&taken[kept] != &w) taken[kept] = std::move(w);
        ++kept;
        if (notes.alone) {
            ++next;
            break;
        }
    }
    body.push_back(']');
    if (next < taken.size()) {
        std::vector<Waiting> later(std::make_move_iterator(taken.begin() + static_cast<ptrdiff_t>(next)),
                                   std::make_move_iterator(taken.end()));
        std::lock_guard<std::mutex> guard(core.lock);
        give_back(core, later);
    }
    taken.resize(kept);
    if (event.capacity() > (4u << 20)) std::string().swap(event);
    return notes;
}

// Keeps in each taken entry its text from the body, so that the next try posts
// the very same entries (ids included). No GIL needed.
void keep_entry_texts(Core& core, std::vector<Waiting>& taken) {
    for (size_t i = 0; i < taken.size(); ++i) {
        Waiting& w = taken[i];
        if (!w.entry.empty()) continue;
        w.entry.assign(core.body, core.spans[i].first, core.spans[i].second);
        w.record = {};
        w.size = w.entry.size();
    }
}

// Lets go of a body far larger than posts usually are. No GIL needed.
void trim_body(Core& core) {
    if (core.body.capacity() > 4 * max_post_bytes) std::string().swap(core.body);
}

// One post: the entries taken, what writing their body met, and how the post went.
struct Round {
    std::vector<Waiting> taken;
    BodyNotes notes;
    size_t body_size = 0;
    std::string error;   // empty when the post went through
    int status = 0;      // of the reply, 0 when none came whole
};

// Writes the body of the taken entries and, when `own_post`, posts it with
// the C++ client within `timeout_s`. No GIL needed.
void write_and_post(Core& core, Round& r, bool own_post, double timeout_s) {
    r.notes = build_body(core, r.taken);
    r.body_size = core.body.size();
    if (!own_post) return;
    r.error = core.http.post("localhost", core.port, core.path, core.body, timeout_s);
    r.status = core.http.status();
    if (r.error.empty()) std::vector<Waiting>().swap(r.taken);
    else keep_entry_texts(core, r.taken);
    trim_body(core);
}

// The body as a Python bytes object: allocated with the GIL, filled without it.
py::object body_bytes(const std::string& text) {
    PyObject* body = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(text.size()));
    if (!body) throw py::error_already_set();
    char* out = PyBytes_AS_STRING(body);
    kv::without_gil([&] { std::memcpy(out, text.data(), text.size()); });
    return py::reinterpret_steal<py::object>(body);
}

std::string error_text(const py::error_already_set& e) {
    std::string kind = kv::type_name(e.value());
    std::string text = py::str(e.value());
    return text.empty() ? kind : kind + ": " + text;
}

std::string seconds_text(double s) {
    return py::str(py::float_(s));
}

// What a reply of `requests` says of its post, as the C++ client says it:
// empty for a 2xx, else its status and the start of its body.
std::string reply_error(py::handle reply, int* status_out = nullptr) {
    py::object code = reply.attr("status_code");
    long status = PyLong_AsLong(code.ptr());
    if (status == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (status_out) *status_out = status >= 100 && status < 1000 ? static_cast<int>(status) : 0;
    if (status >= 200 && status < 300) return {};
    py::object reason = reply.attr("reason");
    std::string reason_text = reason.is_none() ? std::string() : std::string(py::str(reason));
    py::object content = reply.attr("content");
    std::string head;
    size_t size = 0;
    if (!content.is_none()) {
        py::bytes bytes(content);
        size = static_cast<size_t>(py::len(bytes));
        head = std::string_view(bytes).substr(0, sidecar_http::max_excerpt);
    }
    return sidecar_http::status_error(status, reason_text, head, size);
}

std::string port_setting(py::handle self, py::object environ) {
    py::object value = environ.attr("get")("DAPR_HTTP_PORT");
    if (value.is_none()) return default_port;
    std::string text = py::str(value);
    bool digits = !text.empty() && text.size() <= 5 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && std::stoi(text) > 0 && std::stoi(text) < 65536) return text;
    log(self, "Ignoring DAPR_HTTP_PORT=" + text + ", not a port number; posting to port " + default_port);
    return default_port;
}

// POST_TIMEOUT_S when it is a number of seconds a post can wait: finite,
// above 0, at most a day.
double post_timeout_setting(py::handle self) {
    py::object value = POST_TIMEOUT_S.get();
    double seconds = std::nan("");
    if (!PyBool_Check(value.ptr()) && (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))) {
        seconds = PyFloat_AsDouble(value.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // an integer too large for a float
            seconds = std::nan("");
        }
    }
    if (std::isfinite(seconds) && seconds > 0 && seconds <= max_post_timeout_s) return seconds;
    log(self, "Ignoring POST_TIMEOUT_S=" + std::string(py::repr(value)) +
                  ", not a number of seconds above 0 and at most " + seconds_text(max_post_timeout_s) +
                  "; a post times out after " + seconds_text(default_post_timeout_s) + " s");
    return default_post_timeout_s;
}

// ---------------------------------------------------------------- members

void construct(py::object self, py::object is_enabled) {
    py::object environ = os.get().attr("environ");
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
    core->port = port_setting(self, environ);
    core->path = std::string("/v1.0-alpha1/publish/bulk/") + pubsub + "/" + topic;
    core->url = "http://localhost:" + core->port + core->path;
    core->post_timeout_s = post_timeout_setting(self);
    core->max_waiting = static_cast<size_t>(std::max<Py_ssize_t>(1, MAX_WAITING.get().cast<Py_ssize_t>()));
    core->max_waiting_bytes =
        static_cast<size_t>(std::max<Py_ssize_t>(1, MAX_WAITING_BYTES.get().cast<Py_ssize_t>()));
    core->pid = getpid();
    sinks.get().attr("add")(self);

    py::object Thread = threading.get().attr("Thread");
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
    return json.get().attr("loads")(py::str(text));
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
        // Named by the cap that dropped them.
        uint64_t at_count = core.dropped_at_count.load(std::memory_order_relaxed) - core.logged_at_count;
        uint64_t at_bytes = core.dropped_at_bytes.load(std::memory_order_relaxed) - core.logged_at_bytes;
        if (at_count || at_bytes) {
            std::string count_cap = std::to_string(core.max_waiting);
            std::string bytes_cap = std::to_string(core.max_waiting_bytes);
            std::string caps = !at_bytes  ? "at most " + count_cap + " wait"
                               : !at_count ? "at most " + bytes_cap + " bytes wait"
                                           : "at most " + count_cap + " entries (" + std::to_string(at_count) +
                                                 " dropped) and " + bytes_cap + " bytes (" +
                                                 std::to_string(at_bytes) + " dropped) wait";
            log(self, "Dropped " + std::to_string(at_count + at_bytes) + " waiting entries in the last " + interval +
                          " seconds: " + caps + " for the sidecar");
            core.logged_at_count += at_count;
            core.logged_at_bytes += at_bytes;
        }
    }
}

// A post through `requests` on a thread of its own, so that the batching
// thread waits for it no longer than the post's deadline.
struct RequestsPost {
    std::mutex lock;
    std::condition_variable ended_cv;
    bool ended = false;    // under lock
    std::string error;     // written before `ended`, read after it
    int status = 0;        // ... as is the reply's status
};

// One post of a prebuilt body through `requests`; the error text, empty when
// it went through. A post still running from before counts as failing again.
std::string post(Core& core, py::object body, int* status) {
    if (core.requests_post) {
        bool ended;
        {
            std::lock_guard<std::mutex> guard(core.requests_post->lock);
            ended = core.requests_post->ended;
        }
        if (!ended) return "Timeout: the post before, made " + seconds_text(core.post_timeout_s) +
                           " s ago or more, has not ended";
    }
    auto state = std::make_shared<RequestsPost>();
    core.requests_post = state;
    py::dict kwargs("data"_a = body, "headers"_a = py::dict("Content-Type"_a = "application/json"),
                    "timeout"_a = core.post_timeout_s);
    py::object post_fn = requests.get().attr("post");
    py::tuple args = py::make_tuple(core.url);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(core.post_timeout_s));
    kv::start_thread(
        [state, post_fn, args, kwargs] {
            std::string error;
            try {
                error = reply_error(kv::blocking_call(post_fn, args, kwargs), &state->status);
            } catch (py::error_already_set& e) {
                error = error_text(e);
            } catch (const std::exception& e) {  // a reply of an unexpected kind
                error = e.what();
            }
            state->error = std::move(error);
            kv::with_lock(state->lock, [&] { state->ended = true; });
            state->ended_cv.notify_all();
        },
        true, "historian-post");
    bool ended = false;
    kv::without_gil([&] {
        std::unique_lock<std::mutex> guard(state->lock);
        ended = state->ended_cv.wait_until(guard, deadline, [&] { return state->ended; });
    });
    if (!ended) return "Timeout: requests.post did not end within " + seconds_text(core.post_timeout_s) + " s";
    *status = state->status;
    return state->error;
}

// The same on this thread, with no thread of its own: for the last post, made
// while the interpreter exits, within `timeout_s`.
std::string post_here(Core& core, py::object body, double timeout_s, int* status) {
    py::dict kwargs("data"_a = body, "headers"_a = py::dict("Content-Type"_a = "application/json"),
                    "timeout"_a = timeout_s);
    try {
        return reply_error(kv::blocking_call(requests.get().attr("post"), py::make_tuple(core.url), kwargs), status);
    } catch (py::error_already_set& e) {
        kv::pass_if_ended();
        return error_text(e);
    }
}

// Posts a round's body through `requests` (the C++ client posts in
// write_and_post): on a thread of its own bounded by the post's deadline, or
// `here` within `timeout_s`.
void post_through_requests(Core& core, Round& r, bool here, double timeout_s) {
    kv::without_gil([&] { keep_entry_texts(core, r.taken); });
    py::object body = body_bytes(core.body);
    r.error = here ? post_here(core, body, timeout_s, &r.status) : post(core, body, &r.status);
    kv::without_gil([&] {
        if (r.error.empty()) std::vector<Waiting>().swap(r.taken);
        trim_body(core);
    });
}

// Logs what writing a body met.
void log_notes(py::handle self, const BodyNotes& notes) {
    if (notes.alone)
        log(self, "Posting an entry of " + std::to_string(notes.alone) + " bytes alone: over the cap of " +
                      std::to_string(notes.cap) + " bytes a post");
    if (notes.unwritable)
        log(self, "Dropped " + std::to_string(notes.unwritable) +
                      " entries: their messages' wire bytes could not be written as JSON");
}

// How a post ended.
enum class Outcome {
    delivered,  // the sidecar took the entries
    refused,    // a 413: the entries went back to wait in smaller posts, or the one entry was dropped
    failed,     // no answer, or another failing status: the entries went back to wait
};

// Logs what a round met and settles its entries. A 413 is the answer for
// that post only: several entries are posted again in posts of at most half
// its size (and later posts stay under that size); a single one is dropped.
Outcome settle(py::handle self, Core& core, Round& r) {
    log_notes(self, r.notes);
    if (r.error.empty()) return Outcome::delivered;
    if (r.status == too_large && r.taken.size() == 1) {
        kv::without_gil([&] { std::vector<Waiting>().swap(r.taken); });
        log(self, "Dropped an entry of " + std::to_string(r.body_size) +
                      " bytes: the sidecar refused it as too large (" + r.error + ")");
        return Outcome::refused;
    }
    bool split = r.status == too_large && !r.taken.empty();
    size_t entries = r.taken.size();
    kv::without_gil([&] {
        if (split)
            core.post_cap.store(std::max<size_t>(1, std::min(core.post_cap.load(), r.body_size / 2)),
                                std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(core.lock);
        give_back(core, r.taken);
    });
    if (!split) return Outcome::failed;
    log(self, "The sidecar refused a post of " + std::to_string(entries) + " entries, " +
                  std::to_string(r.body_size) + " bytes, as too large (" + r.error +
                  "); posting them again in posts of at most " +
                  std::to_string(core.post_cap.load(std::memory_order_relaxed)) + " bytes");
    return Outcome::refused;
}

void process_batch(py::object self) {
    Core& core = core_of(self);
    // A batch worker: waking up, it never preempts the thread serving the RPCs
    // (a post's few milliseconds of work would stall a step). Only a hint; the
    // paced writes and sends (pace_bytes) keep its bursts short either way.
    sched_param batch{};
    sched_setscheduler(0, SCHED_BATCH, &batch);
    auto last_post = Clock::now();
    bool failing = false;
    bool again = false;  // a refused post's entries go again at the next poll
    double retry_in_s = retry_first_seconds;
    auto next_try = Clock::now();
    unsigned failed_tries = 0;
    uint64_t dropped_at_success = 0;

    auto due = [&] {
        if (again) return true;
        if (failing) return Clock::now() >= next_try;
        size_t cap = core.post_cap.load(std::memory_order_relaxed);
        return core.waiting_count_now.load(std::memory_order_relaxed) > post_above ||
               core.waiting_bytes_now.load(std::memory_order_relaxed) >= cap ||
               seconds_since(last_post) > post_every_seconds;
    };
    const auto poll = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(poll_seconds));

    for (;;) {
        // While the module's own `requests` is in place, posts go out in C++;
        // while its own `time` is, the thread also waits for the next due post
        // in C++, so neither takes the GIL.
        bool own_post = requests.original();
        Round r;
        bool took = false;
        auto take_and_post = [&] {
            took = take_entries(core, r.taken, false);
            if (took) write_and_post(core, r, own_post, core.post_timeout_s);
        };
        if (time_.original()) {
            kv::without_gil([&] {
                do std::this_thread::sleep_for(poll);
                while (!due());
                take_and_post();
            });
        } else {
            sleep(py::float_(poll_seconds));
            if (!due()) continue;
            kv::without_gil(take_and_post);
        }
        if (!took) continue;  // the process ends: its last post is made there

        Outcome outcome;
        {
            auto token = kv::on_exit([&core]() noexcept { give_token_back(core); });
            if (!own_post) post_through_requests(core, r, false, core.post_timeout_s);
            outcome = settle(self, core, r);
        }
        again = outcome == Outcome::refused && core.waiting_count_now.load(std::memory_order_relaxed) > 0;
        if (outcome != Outcome::failed) {
            last_post = Clock::now();
            if (outcome == Outcome::refused) continue;
            uint64_t dropped = core.dropped();
            if (failing) {
                failing = false;
                log(self, "Posting to the sidecar again after " + std::to_string(failed_tries) +
                              " failed attempts; " + std::to_string(dropped - dropped_at_success) +
                              " waiting entries were dropped meanwhile");
            }
            dropped_at_success = dropped;
        } else {
            if (!failing) {
                failing = true;
                failed_tries = 0;
                retry_in_s = retry_first_seconds;
                log(self, "Cannot post to the sidecar: " + r.error + " (" + core.url + "); keeping at most " +
                              std::to_string(core.max_waiting) + " entries and retrying");
            }
            ++failed_tries;
            next_try = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(retry_in_s));
            retry_in_s = std::min(retry_in_s * 2, retry_max_seconds);
        }
    }
}

// The last post of a sink whose process ends (at the interpreter's exit, or
// when kavrel-sim stops): what waits, and what a post in flight gives back,
// goes out in posts that all end within one post deadline from `start`.
// Nothing waiting costs nothing; what is not posted by then is dropped, and
// the log says how many. The batching loop posts no more. A forked child
// leaves the entries to the process whose threads post them.
void post_at_end(py::handle self, Clock::time_point start) {
    Core& core = core_of(self);
    if (!core.enabled || core.pid != getpid()) return;
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(core.post_timeout_s));
    bool held = false, gave_up = false;
    size_t waiting = 0;
    kv::without_gil([&] {
        std::unique_lock<std::mutex> guard(core.lock);
        core.closing = true;
        gave_up = core.gave_up;
        if (gave_up) return;
        held = core.token_back.wait_until(guard, deadline, [&] { return !core.posting; });
        if (held) core.posting = true;
        else core.gave_up = true;
        waiting = core.waiting.size() + (held ? 0 : core.in_flight);
    });
    if (gave_up) return;
    if (!held) {
        log(self, "Dropped " + std::to_string(waiting) + " waiting entries at the end of the process: a post still "
                      "in flight after " + seconds_text(core.post_timeout_s) + " s (" + core.url + ")");
        return;
    }
    auto token = kv::on_exit([&core]() noexcept { give_token_back(core); });
    bool own_post = requests.original();
    std::string error;
    while (waiting) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = "Timeout: not all posted within " + seconds_text(core.post_timeout_s) + " s";
            break;
        }
        Round r;
        kv::without_gil([&] {
            take_entries(core, r.taken, true);
            write_and_post(core, r, own_post, left);
        });
        if (!own_post) post_through_requests(core, r, true, left);
        if (settle(self, core, r) == Outcome::failed) {
            error = r.error;
            break;
        }
        kv::with_lock(core.lock, [&] { waiting = core.waiting.size(); });
    }
    if (!waiting) return;
    std::deque<Waiting> lost;
    kv::with_lock(core.lock, [&] {
        lost.swap(core.waiting);
        core.waiting_bytes = 0;
        trim_to_caps(core);
    });
    kv::without_gil([&] {
        waiting = lost.size();
        lost.clear();
    });
    log(self, "Dropped " + std::to_string(waiting) + " waiting entries at the end of the process: " + error + " (" +
                  core.url + ")");
}

// The last post of every sink of this process, all within one post deadline.
void post_waiting() {
    auto start = Clock::now();
    for (py::handle sink : py::list(sinks.get())) post_at_end(sink, start);
}

void process_batch_items(py::object self, py::object items) {
    Core& core = core_of(self);
    py::dict kwargs("json"_a = items, "timeout"_a = core.post_timeout_s);
    py::object reply = kv::blocking_call(requests.get().attr("post"), py::make_tuple(core.url), kwargs);
    std::string error = reply_error(reply);
    if (error.empty()) return;
    py::object http_error = requests.get().attr("HTTPError");
    kv::raise_with(http_error, http_error(error, "response"_a = reply));
}

// True while `json` and `JsonEncoder` are the ones the module bound.
bool originals_in_place() {
    return json.original() && JsonEncoder.original();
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
    int writable = originals_in_place() ? JsonEncoder.fast()->write_record(item.ptr(), nullptr) : 0;
    if (writable < 0) throw py::error_already_set();
    if (!core.enabled && writable) {
        count_item(self);
        return;
    }
    Waiting w;
    int captured = writable ? JsonEncoder.fast()->capture_record(item.ptr(), &w.record) : 0;
    if (captured < 0) throw py::error_already_set();
    if (captured) {
        w.size = w.record.size();
    } else {
        py::object event = json.get().attr("dumps")(item, "cls"_a = JsonEncoder.get());
        if (core.enabled) {
            w.entry.reserve(static_cast<size_t>(PyUnicode_GET_LENGTH(event.ptr())) + 128);
            open_entry(w.entry);
            if (JsonEncoder.fast()->append_py_string(w.entry, event.ptr()) < 0) throw py::error_already_set();
            close_entry(w.entry);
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

// add_item for the servicer's hand-over, called from C++ while the sink's
// class and method are the originals: -1 with the Python error set on failure.
int add_item_direct(PyObject* self, PyObject* item) {
    try {
        add_item(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(item));
        return 0;
    } catch (...) {
        kv::set_python_error();
    }
    return -1;
}

}  // namespace

PYBIND11_MODULE(eventsink, m) {
    kv::wire(m);
    m.doc() = "Step publisher: posts the simulator service's requests and responses to the sidecar.";
    // Once, though an init that failed runs again at the next import.
    static const int fork_hook = pthread_atfork(nullptr, nullptr, [] { entryid::fork_generation.fetch_add(1); });
    (void)fork_hook;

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

    kv::offer(m, "_c_add_item", &add_item_direct);
    kv::def(m, "_post_waiting", "", &post_waiting);
    // After the toolkit's own exit hook (kv::wire), so before it at exit: the
    // batching threads still run while the last posts are made.
    py::module_::import("atexit").attr("register")(m.attr("_post_waiting"));
    m.def(
        "_parse_reply",
        [](py::bytes data, bool closed) {
            sidecar_http::Reply r = sidecar_http::parse_reply(std::string_view(data), closed);
            static const char* const states[] = {"incomplete", "complete", "bad"};
            std::string failed = r.state == sidecar_http::Reply::complete
                                     ? sidecar_http::status_error(r.status, r.reason, r.body_head, r.body_size)
                                     : std::string();
            return py::make_tuple(states[r.state], r.status, r.keep_alive, r.size, r.error, failed);
        },
        "How the publisher reads a sidecar reply at the start of `data`: (state, status, keep_alive, size, "
        "error, failed); `closed` when no more bytes come; `failed`: the error text of a complete reply whose "
        "status fails the post.");
}
