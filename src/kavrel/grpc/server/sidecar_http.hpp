// The HTTP/1.1 side of posting to the Dapr sidecar: a keep-alive connection
// whose every post is bounded by one deadline, the parser of its replies, and
// the pacing that keeps the posting thread's bursts short. No Python here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sidecar_http {

// The posting thread gives up its processor after every this many bytes of
// body written or sent: a thread serving RPCs that woke on the same processor
// then waits microseconds for it, not the rest of a time slice.
constexpr size_t pace_bytes = 32 * 1024;

class Pacer {
public:
    // Called with the bytes done so far; yields each time pace_bytes more are done.
    void operator()(size_t done);

private:
    size_t mark_ = 0;
};

constexpr size_t max_head = 64u << 10;   // status line and headers of one reply
constexpr size_t max_reply = 4u << 20;   // a whole reply, as buffered
constexpr size_t max_excerpt = 200;      // bytes of a failed reply's body that go into its error text

struct Reply {
    enum State { incomplete, complete, bad };
    State state = incomplete;
    bool head = false;           // the final status line and headers are whole: `status` and `reason` hold
    int status = 0;
    bool keep_alive = false;
    size_t size = 0;             // bytes the reply takes, when complete
    const char* error = "";      // why, when bad
    // When complete: the reason phrase (a view into the parsed data), the
    // first max_excerpt bytes of the body (chunks joined) and its length.
    std::string_view reason;
    std::string body_head;
    size_t body_size = 0;
};

// Parses the reply at the start of `data` (1xx answers before it included);
// `closed`: the peer sent everything it will. Bytes after a complete reply
// are not part of it. A reply whose body is not whole or not readable still
// tells its status once its head is whole.
Reply parse_reply(std::string_view data, bool closed);

// The error text of a reply whose status says the post failed, empty for a
// 2xx: "HTTP 500 Internal Server Error: " and the start of the body, in
// printable ASCII. `body_head` holds the body's first bytes, `body_size` its
// whole length.
std::string status_error(long status, std::string_view reason, std::string_view body_head, size_t body_size);

// A keep-alive connection to the sidecar, used by one thread at a time.
class Connection {
public:
    ~Connection() { close(); }
    void close();

    // Posts `body` as JSON; empty once a 2xx status line came back, else the
    // error text (for a reply of another status, its status_error). A 2xx
    // reply's body is read whole only to keep the connection: one over
    // max_reply, cut short, unreadable or not whole by the deadline closes
    // it, and the post is done. The error is the one that ended the attempt.
    // Connecting, sending and the reply together take at most `timeout_s`;
    // a timeout's text names `named_s` when given (the whole deadline of
    // which `timeout_s` is what is left). A connection the sidecar closed
    // while idle is opened again once. A reply that comes before the whole
    // body went out (a 413 from a sidecar that then closes) is the post's
    // reply: sending stops there.
    std::string post(const std::string& host, const std::string& port, const std::string& path,
                     const std::string& body, double timeout_s, double named_s = 0);
    // The status of the last post's reply, 0 when no whole reply came.
    int status() const { return status_; }

private:
    bool connect(const std::string& host, const std::string& port);
    bool wait_for(short events);
    bool send_all(const std::string& data);
    bool answered_early(bool closed);
    bool fill();
    bool read_reply();
    bool taken_anyway(const Reply& r);
    bool fail(std::string text);

    int fd_ = -1;
    double deadline_ = 0;        // monotonic seconds
    double timeout_s_ = 0;       // as a timeout's text names it
    bool eof_ = false;
    bool got_reply_bytes_ = false;
    bool timed_out_ = false;
    bool replied_early_ = false;  // a whole reply came while the body was being sent
    short revents_ = 0;           // of the last wait_for
    int status_ = 0;
    std::string error_;
    std::string buf_;
};

}  // namespace sidecar_http
