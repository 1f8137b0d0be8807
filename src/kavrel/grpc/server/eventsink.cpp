// Step publisher of the simulator side: every request and response the servicer
// hands in becomes a bulk-publish entry, posted to the Dapr sidecar in batches
// from a background thread, so the RPC path never waits on the network.
#include "kv.hpp"
#include "../../utils/json_encoder_api.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace {

constexpr const char* module_name = "kavrel.grpc.server.eventsink";
constexpr const char* pubsub = "historian";
constexpr const char* topic = "sim/unknown";
constexpr const char* default_port = "3500";

constexpr size_t post_above = 100;              // more waiting entries than this make a post due
constexpr double post_every_seconds = 1.0;      // ... and so does this much time since the last post
constexpr double poll_seconds = 0.01;
constexpr size_t max_per_post = 1000;           // a post's entries, and its body's bytes: well under
constexpr size_t max_post_bytes = 2u << 20;     // the sidecar's 4 MB request limit; also makes a post due
constexpr double retry_first_seconds = 0.5;     // backoff while the sidecar does not answer
constexpr double retry_max_seconds = 5.0;

// The module's collaborators and settings, looked up at call time (tests
// replace them). Records of texts and wire messages are written in C++ only
// while `json` and `JsonEncoder` are the ones bound at load; posts go out in
// C++ only while `requests` is.
kv::Collaborator g_os, g_json, g_threading, g_time, g_requests, g_json_encoder, g_logger;
kv::Collaborator g_post_timeout_s, g_max_waiting, g_max_waiting_bytes;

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


// ---------------------------------------------------------------- HTTP post

// The batching thread gives up its processor after every this many bytes of
// body written or sent: a thread serving RPCs that woke on the same processor
// then waits microseconds for it, not the rest of a time slice.
constexpr size_t pace_bytes = 32 * 1024;

// A keep-alive HTTP/1.1 connection to the sidecar, used without the GIL by
// the batching thread only.
class HttpConnection {
public:
    ~HttpConnection() { close(); }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }

    // Posts `body` as JSON; true once a whole reply came back, whatever its
    // status. A connection the sidecar closed while idle is opened again once.
    bool post(const std::string& host, const std::string& port, const std::string& path,
              const std::string& body, double timeout_s) {
        timeout_ms_ = static_cast<int>(std::max(1.0, timeout_s * 1000.0));
        std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + port +
                           "\r\nAccept: */*\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool reused = fd_ >= 0;
            if (!reused && !connect(host, port)) return false;
            got_reply_bytes_ = false;
            timed_out_ = false;
            if (send_all(head) && send_all(body) && read_reply()) return true;
            close();
            if (!reused || got_reply_bytes_ || timed_out_) return false;
        }
        return false;
    }

private:
    bool connect(const std::string& host, const std::string& port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
        for (addrinfo* a = found; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
            if (rc != 0 && errno == EINPROGRESS && wait_for(fd, POLLOUT)) {
                int err = 0;
                socklen_t len = sizeof err;
                rc = (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
            }
            if (rc == 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fd_ = fd;
                buf_.clear();
                break;
            }
            ::close(fd);
        }
        freeaddrinfo(found);
        return fd_ >= 0;
    }

    bool wait_for(int fd, short events) {
        pollfd p{fd, events, 0};
        int rc;
        do rc = ::poll(&p, 1, timeout_ms_);
        while (rc < 0 && errno == EINTR);
        if (rc == 0) timed_out_ = true;
        return rc > 0;
    }

    bool send_all(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            if (sent) sched_yield();
            size_t size = std::min(pace_bytes, data.size() - sent);
            ssize_t n = ::send(fd_, data.data() + sent, size, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(fd_, POLLOUT)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // Appends what arrives next to buf_; false on error, timeout or end of stream (eof_ set).
    bool fill() {
        eof_ = false;
        char chunk[16384];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buf_.append(chunk, static_cast<size_t>(n));
                got_reply_bytes_ = true;
                return true;
            }
            if (n == 0) {
                eof_ = true;
                return false;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (!wait_for(fd_, POLLIN)) return false;
        }
    }

    // One line (without CRLF) from buf_, reading more as needed.
    bool line(std::string& out) {
        size_t end;
        while ((end = buf_.find("\r\n")) == std::string::npos) {
            if (buf_.size() > max_head || !fill()) return false;
        }
        out.assign(buf_, 0, end);
        buf_.erase(0, end + 2);
        return true;
    }

    // Drops `n` body bytes, reading them as needed.
    bool skip(size_t n) {
        while (buf_.size() < n) {
            n -= buf_.size();
            buf_.clear();
            if (!fill()) return false;
        }
        buf_.erase(0, n);
        return true;
    }

    static std::string lower(std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    }

    static bool parse_size(std::string_view s, int base, size_t& out) {
        s = trim(s);
        if (s.empty() || s.size() > 15) return false;
        out = 0;
        for (char c : s) {
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            out = out * base + static_cast<size_t>(d);
        }
        return true;
    }

    // Reads the status line, headers and body of one reply; leaves the
    // connection open only if the sidecar keeps it alive.
    bool read_reply() {
        std::string text;
        int status;
        bool http10;
        bool keep_alive;
        bool chunked;
        bool has_length;
        size_t length;
        do {
            if (!line(text) || text.size() < 12 || text.compare(0, 7, "HTTP/1.") != 0) return false;
            http10 = text[7] == '0';
            status = std::atoi(text.c_str() + 9);
            if (status < 100 || status > 999) return false;
            keep_alive = !http10;
            chunked = false;
            has_length = false;
            length = 0;
            size_t head = 0;
            for (;;) {
                if (!line(text)) return false;
                if (text.empty()) break;
                if ((head += text.size()) > max_head) return false;
                size_t colon = text.find(':');
                if (colon == std::string::npos) continue;
                std::string name = lower(trim(std::string_view(text).substr(0, colon)));
                std::string value = lower(trim(std::string_view(text).substr(colon + 1)));
                if (name == "content-length") {
                    if (!parse_size(value, 10, length)) return false;
                    has_length = true;
                } else if (name == "transfer-encoding") {
                    chunked = value.find("chunked") != std::string::npos;
                } else if (name == "connection") {
                    if (value.find("close") != std::string::npos) keep_alive = false;
                    if (value.find("keep-alive") != std::string::npos) keep_alive = true;
                }
            }
        } while (status >= 100 && status < 200);

        if (status == 204 || status == 304) {
        } else if (chunked) {
            for (;;) {
                size_t size;
                if (!line(text) || !parse_size(std::string_view(text).substr(0, text.find(';')), 16, size))
                    return false;
                if (size == 0) break;
                if (!skip(size) || !line(text) || !text.empty()) return false;
            }
            do
                if (!line(text)) return false;
            while (!text.empty());
        } else if (has_length) {
            if (!skip(length)) return false;
        } else {
            // No length: the body ends with the connection.
            for (;;) {
                buf_.clear();
                if (!fill()) break;
            }
            if (!eof_) return false;
            keep_alive = false;
        }
        if (!keep_alive) close();
        return true;
    }

    static constexpr size_t max_head = 64u << 10;
    int fd_ = -1;
    int timeout_ms_ = 5000;
    bool eof_ = false;
    bool got_reply_bytes_ = false;
    bool timed_out_ = false;
    std::string buf_;
};

// ---------------------------------------------------------------- sink state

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
    std::string port, path;                // of url, whose host is localhost
    HttpConnection http;                   // batching thread only
    std::string body;                      // batching thread only: the post body, reused
    std::vector<std::pair<size_t, size_t>> spans;  // ... and where each entry lies in it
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
    kv::blocking_call(g_logger.get().attr("log"), py::make_tuple(text, tags));
}

void sleep(py::handle seconds) {
    kv::blocking_call(g_time.get().attr("sleep"), py::make_tuple(seconds));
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

// The entries due for one post, oldest first, leaving the rest waiting. The
// lock is held only while they are moved out. No GIL needed.
std::vector<Waiting> take_entries(Core& core) {
    std::vector<Waiting> taken;
    taken.reserve(max_per_post);
    size_t bytes = 0;
    std::lock_guard<std::mutex> guard(core.lock);
    while (!core.waiting.empty() && taken.size() < max_per_post &&
           (taken.empty() || bytes + core.waiting.front().size <= max_post_bytes)) {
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

// Writes the body of a post into core.body, as json.dumps writes the list of
// entries, straight from the captured records; an entry that cannot be written
// is dropped and counted. No GIL needed.
void build_body(Core& core, std::vector<Waiting>& taken) {
    std::string& body = core.body;
    body.clear();
    core.spans.clear();
    size_t estimate = 2;
    for (const auto& w : taken) estimate += 2 + (w.entry.empty() ? w.size / 3 * 4 + w.size / 8 + 256 : w.entry.size());
    body.reserve(estimate);
    body.push_back('[');
    thread_local std::string event;
    size_t kept = 0, paced = 0;
    for (auto& w : taken) {
        if (body.size() - paced >= pace_bytes) {
            sched_yield();
            paced = body.size();
        }
        size_t mark = body.size();
        if (kept) body.append(", ");
        size_t begin = body.size();
        if (!w.entry.empty()) {
            body.append(w.entry);
        } else {
            event.clear();
            if (!g_writer->write_captured(w.record, &event)) {
                body.resize(mark);
                continue;
            }
            append_entry(body, event.data(), event.size());
        }
        core.spans.emplace_back(begin, body.size() - begin);
        if (&taken[kept] != &w) taken[kept] = std::move(w);
        ++kept;
    }
    body.push_back(']');
    if (kept != taken.size()) core.dropped.fetch_add(taken.size() - kept, std::memory_order_relaxed);
    taken.resize(kept);
    if (event.capacity() > (4u << 20)) std::string().swap(event);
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

// ---------------------------------------------------------------- members

void construct(py::object self, py::object is_enabled) {
    py::object environ = g_os.get().attr("environ");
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
    core->post_timeout_s = g_post_timeout_s.get().cast<double>();
    core->max_waiting = static_cast<size_t>(std::max<Py_ssize_t>(1, g_max_waiting.get().cast<Py_ssize_t>()));
    core->max_waiting_bytes =
        static_cast<size_t>(std::max<Py_ssize_t>(1, g_max_waiting_bytes.get().cast<Py_ssize_t>()));

    py::object Thread = g_threading.get().attr("Thread");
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
    return g_json.get().attr("loads")(py::str(text));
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
        kv::blocking_call(g_requests.get().attr("post"), py::make_tuple(core.url), kwargs);
    } catch (py::error_already_set& e) {
        return error_text(e);
    }
    return {};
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
    double retry_in_s = retry_first_seconds;
    auto next_try = Clock::now();
    unsigned failed_tries = 0;
    uint64_t dropped_at_success = 0;

    auto due = [&] {
        if (failing) return Clock::now() >= next_try;
        return core.waiting_count_now.load(std::memory_order_relaxed) > post_above ||
               core.waiting_bytes_now.load(std::memory_order_relaxed) >= max_post_bytes ||
               seconds_since(last_post) > post_every_seconds;
    };
    const auto poll = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(poll_seconds));

    for (;;) {
        // While the module's own `requests` is in place and the sidecar answers,
        // posts go out in C++; while its own `time` is, the thread also waits
        // for the next due post in C++, so neither takes the GIL. A post that
        // fails in C++ is made again through `requests`, whose outcome and error
        // text then count.
        bool own_post = !failing && g_requests.original();
        bool sent = false;
        std::vector<Waiting> taken;
        auto take_and_post = [&] {
            taken = take_entries(core);
            build_body(core, taken);
            if (own_post) sent = core.http.post("localhost", core.port, core.path, core.body, core.post_timeout_s);
            if (sent) {
                std::vector<Waiting>().swap(taken);
                trim_body(core);
            }
        };
        if (g_time.original()) {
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

        std::string error;
        if (!sent) {
            kv::without_gil([&] { keep_entry_texts(core, taken); });
            error = post(core, body_bytes(core.body));
            kv::without_gil([&] {
                if (error.empty()) std::vector<Waiting>().swap(taken);
                trim_body(core);
            });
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
            kv::without_gil([&] {
                std::lock_guard<std::mutex> guard(core.lock);
                give_back(core, taken);
            });
            if (!failing) {
                failing = true;
                failed_tries = 0;
                retry_in_s = retry_first_seconds;
                log(self, "Cannot post to the sidecar at " + core.url + " (" + error +
                              "); keeping at most " + std::to_string(core.max_waiting) +
                              " entries and retrying");
            }
            ++failed_tries;
            next_try = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(retry_in_s));
            retry_in_s = std::min(retry_in_s * 2, retry_max_seconds);
        }
    }
}

void process_batch_items(py::object self, py::object items) {
    Core& core = core_of(self);
    // The reply is not examined: anything the sidecar answers counts as delivered.
    py::dict kwargs("json"_a = items, "timeout"_a = core.post_timeout_s);
    kv::blocking_call(g_requests.get().attr("post"), py::make_tuple(core.url), kwargs);
}

// True while `json` and `JsonEncoder` are the ones the module bound.
bool originals_in_place() {
    return g_json.original() && g_json_encoder.original();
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
        py::object event = g_json.get().attr("dumps")(item, "cls"_a = g_json_encoder.get());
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
    m.doc() = "Step publisher: posts the simulator service's requests and responses to the sidecar.";
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });

    m.attr("os") = py::module_::import("os");
    m.attr("json") = py::module_::import("json");
    m.attr("threading") = py::module_::import("threading");
    m.attr("time") = py::module_::import("time");
    m.attr("requests") = py::module_::import("requests");
    py::module_ json_encoder = py::module_::import("kavrel.utils.json_encoder");
    m.attr("JsonEncoder") = json_encoder.attr("JsonEncoder");
    g_writer = kv_json::import_record_writer();
    if (!g_writer) throw py::error_already_set();
    py::object logger_util = py::module_::import("kavrel.utils.logger");
    m.attr("logger_util") = logger_util;
    m.attr("logger") = logger_util.attr("get_logger")(module_name);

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

    kv::offer(m, "_c_add_item", &add_item_direct);

    g_os = kv::Collaborator(m, "os");
    g_json = kv::Collaborator(m, "json");
    g_threading = kv::Collaborator(m, "threading");
    g_time = kv::Collaborator(m, "time");
    g_requests = kv::Collaborator(m, "requests");
    g_json_encoder = kv::Collaborator(m, "JsonEncoder");
    g_logger = kv::Collaborator(m, "logger");
    g_post_timeout_s = kv::Collaborator(m, "POST_TIMEOUT_S");
    g_max_waiting = kv::Collaborator(m, "MAX_WAITING");
    g_max_waiting_bytes = kv::Collaborator(m, "MAX_WAITING_BYTES");
}
