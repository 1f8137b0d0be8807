// Step publisher of the simulator side: every request and response the servicer
// hands in becomes a bulk-publish entry, posted to the Dapr sidecar in batches
// from a background thread, so the RPC path never waits on the network.
// This file binds the module; the waiting line, the body writer, the
// `requests` path and the batching loop each have a file of their own.
#include "eventsink.hpp"
#include "../../common.hpp"
#include "entryid.hpp"
#include "sidecar_http.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>

using namespace pybind11::literals;

namespace eventsink {

// The module's collaborators and settings, looked up at call time (tests
// replace them). Records of texts and wire messages are written in C++ only
// while `json` and `JsonEncoder` are the ones bound at load; posts go out in
// C++ only while `requests` is.
namespace {
kv::Collaborator os{"os", "os", kv::whole};
kv::Collaborator json{"json", "json", kv::whole};
kv::Collaborator threading{"threading", "threading", kv::whole};
}  // namespace
kv::Collaborator<> time_{"time", "time", kv::whole};
kv::Collaborator<> requests{"requests", "requests", kv::whole};
namespace {
kv::Collaborator<const kv_json::RecordWriter> JsonEncoder{"JsonEncoder", "kavrel.utils.json_encoder", "JsonEncoder",
                                                          "_record_writer"};
kv::Collaborator logger_util{"logger_util", "kavrel.utils.logger", kv::whole};
kv::Collaborator logger{kv::own_logger};
}  // namespace
// The sinks whose waiting entries are posted when the process ends.
kv::Own sinks{"_sinks", [](py::module_) { return py::module_::import("weakref").attr("WeakSet")(); }};
namespace {
// Settings read by each sink at construction.
kv::Setting POST_TIMEOUT_S{"POST_TIMEOUT_S", default_post_timeout_s};  // a post not done by then counts as failed
kv::Setting MAX_WAITING{"MAX_WAITING", 10000};  // entries kept while the sidecar does not answer
kv::Setting MAX_WAITING_BYTES{"MAX_WAITING_BYTES", 8 << 20};  // ... and their bytes, whichever cap comes first

constexpr const char* pubsub = "historian";
constexpr const char* topic = "sim/unknown";
constexpr const char* default_port = "3500";
constexpr double max_post_timeout_s = 86400.0;
constexpr double counts_every_s = 15.0;  // at most four counted lines a minute, each cause one
}  // namespace

Core& core_of(py::handle self) {
    return *py::reinterpret_borrow<py::capsule>(self.attr("_core")).get_pointer<Core>();
}

void log(py::handle self, const std::string& text) {
    py::list tags = common::tags_of(self.attr("sim_id"));
    kv::blocking_call(logger.get().attr("log"), py::make_tuple(text, tags));
}

void sleep(py::handle seconds) {
    kv::blocking_call(time_.get().attr("sleep"), py::make_tuple(seconds));
}

std::string seconds_text(double s) {
    return py::str(py::float_(s));
}

namespace {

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
    core->writer = JsonEncoder.fast();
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
            if (!write_entry(*core.writer, copy)) continue;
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
    double interval_value = PyFloat_AsDouble(interval_s.ptr());
    if (interval_value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // The counted lines (refusals, entries posted alone) come with the first
    // statistics line after their counts begin, then at most once every
    // counts_every_s, however many there are.
    long window = 0, gap = 0;  // statistics lines since the counts began, and since they were last logged
    bool counted = false;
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
        ++window;
        ++gap;
        if (!counts_waiting(core)) {
            window = 0;
        } else if (!counted || gap * interval_value >= counts_every_s) {
            PyObject* span = PyNumber_Multiply(interval_s.ptr(), py::int_(window).ptr());
            if (!span) throw py::error_already_set();
            log_counts(self, core, "in the last " + std::string(py::str(py::reinterpret_steal<py::object>(span))) +
                                       " seconds");
            window = gap = 0;
            counted = true;
        }
    }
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

}  // namespace eventsink

PYBIND11_MODULE(eventsink, m) {
    using namespace eventsink;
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
            return py::make_tuple(states[r.state], r.head ? r.status : 0, r.keep_alive, r.size, r.error, failed);
        },
        "How the publisher reads a sidecar reply at the start of `data`: (state, status, keep_alive, size, "
        "error, failed); `closed` when no more bytes come; `status`: 0 until the reply's head is whole; `failed`: "
        "the error text of a complete reply whose status fails the post.");
}
