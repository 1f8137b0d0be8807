// HTTP/1.1 posts to the Dapr sidecar: one deadline for the whole exchange,
// replies parsed whole before the connection is used again.
#include "sidecar_http.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sidecar_http {

void Pacer::operator()(size_t done) {
    if (done < mark_) mark_ = 0;
    if (done - mark_ >= pace_bytes) {
        sched_yield();
        mark_ = done;
    }
}

// ---------------------------------------------------------------- replies

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool contains_nocase(std::string_view text, std::string_view word) {
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (equal_nocase(text.substr(i, word.size()), word)) return true;
    return false;
}

bool parse_size(std::string_view s, int base, size_t& out) {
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

// Lines end with CRLF or a bare LF.
struct Lines {
    std::string_view data;
    size_t pos = 0;
    // The next line, without its end; false when it has not all arrived.
    bool next(std::string_view& line) {
        size_t end = data.find('\n', pos);
        if (end == std::string_view::npos) return false;
        line = data.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        return true;
    }
};

}  // namespace

Reply parse_reply(std::string_view data, bool closed) {
    Reply r;
    auto bad = [&](const char* why) {
        r.state = Reply::bad;
        r.error = why;
        return r;
    };
    // Not yet all there: wait for more, unless no more comes.
    auto more = [&](const char* why) {
        if (closed) return bad(why);
        r.state = Reply::incomplete;
        return r;
    };
    Lines in{data};
    std::string_view text;
    bool chunked, has_length;
    size_t length;
    do {
        size_t start = in.pos;
        auto head_more = [&] {
            if (data.size() - start > max_head) return bad("header block over the limit");
            return more("connection closed before the reply's header block ended");
        };
        if (!in.next(text)) return head_more();
        if (text.size() < 12 || text.substr(0, 7) != "HTTP/1." || text[8] != ' ') return bad("no HTTP/1.x status line");
        r.status = 0;
        for (size_t i = 9; i < 12; ++i) {
            if (text[i] < '0' || text[i] > '9') return bad("no HTTP/1.x status line");
            r.status = r.status * 10 + (text[i] - '0');
        }
        if (r.status < 100 || (text.size() > 12 && text[12] != ' ')) return bad("no HTTP/1.x status line");
        r.reason = text.size() > 13 ? trim(text.substr(13)) : std::string_view();
        r.keep_alive = text[7] != '0';
        chunked = has_length = false;
        length = 0;
        for (;;) {
            if (!in.next(text)) return head_more();
            if (in.pos - start > max_head) return bad("header block over the limit");
            if (text.empty()) break;
            size_t colon = text.find(':');
            if (colon == std::string_view::npos) return bad("header line without a colon");
            std::string_view name = trim(text.substr(0, colon));
            std::string_view value = trim(text.substr(colon + 1));
            if (equal_nocase(name, "content-length")) {
                if (!parse_size(value, 10, length)) return bad("unreadable Content-Length");
                has_length = true;
            } else if (equal_nocase(name, "transfer-encoding")) {
                chunked = contains_nocase(value, "chunked");
            } else if (equal_nocase(name, "connection")) {
                if (contains_nocase(value, "close")) r.keep_alive = false;
                else if (contains_nocase(value, "keep-alive")) r.keep_alive = true;
            }
        }
        if (r.status == 101) return bad("101 Switching Protocols");
    } while (r.status < 200);
    r.head = true;

    // The body's start is kept for the error text of a failed post.
    auto body = [&](std::string_view bytes, size_t size) {
        r.body_size += size;
        if (r.body_head.size() < max_excerpt)
            r.body_head.append(bytes.substr(0, std::min(size, max_excerpt - r.body_head.size())));
    };
    if (r.status == 204 || r.status == 304) {
    } else if (chunked) {
        for (;;) {
            if (!in.next(text)) return more("connection closed inside a chunked body");
            size_t size;
            if (!parse_size(text.substr(0, text.find(';')), 16, size)) return bad("unreadable chunk size");
            if (size == 0) break;
            if (data.size() - in.pos < size) return more("connection closed inside a chunked body");
            body(data.substr(in.pos), size);
            in.pos += size;
            if (!in.next(text)) return more("connection closed inside a chunked body");
            if (!text.empty()) return bad("chunk longer than its size");
        }
        do
            if (!in.next(text)) return more("connection closed inside a chunked body");
        while (!text.empty());  // trailers
    } else if (has_length) {
        if (data.size() - in.pos < length) return more("connection closed before the reply's body ended");
        body(data.substr(in.pos), length);
        in.pos += length;
    } else {
        // No length: the body ends with the connection.
        if (!closed) return more("");
        body(data.substr(in.pos), data.size() - in.pos);
        in.pos = data.size();
        r.keep_alive = false;
    }
    r.state = Reply::complete;
    r.size = in.pos;
    return r;
}

namespace {

// Bytes as printable ASCII: other bytes escaped.
void append_printable(std::string& out, std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f) out.push_back(c);
        else if (b == '\n') out.append("\\n");
        else if (b == '\r') out.append("\\r");
        else if (b == '\t') out.append("\\t");
        else {
            out.append("\\x");
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0f]);
        }
    }
}

}  // namespace

std::string status_error(long status, std::string_view reason, std::string_view body_head, size_t body_size) {
    if (status >= 200 && status < 300) return {};
    std::string text = "HTTP " + std::to_string(status);
    reason = trim(reason.substr(0, max_excerpt));
    if (!reason.empty()) {
        text.push_back(' ');
        append_printable(text, reason);
    }
    body_head = body_head.substr(0, std::min(max_excerpt, body_size));
    if (!body_head.empty()) {
        text.append(": ");
        append_printable(text, body_head);
        if (body_size > body_head.size()) text.append("... (" + std::to_string(body_size) + " bytes)");
    }
    return text;
}

// ---------------------------------------------------------------- connection

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string errno_text(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

}  // namespace

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
}

bool Connection::fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
}

std::string Connection::post(const std::string& host, const std::string& port, const std::string& path,
                             const std::string& body, double timeout_s, double named_s) {
    timeout_s_ = named_s > 0 ? named_s : timeout_s;
    deadline_ = now_s() + timeout_s;
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + port +
                       "\r\nAccept: */*\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Anything the sidecar sent while the connection was idle (a close, stray
    // bytes) would be read as this post's reply: start afresh.
    if (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) close();
    }
    status_ = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        error_.clear();
        got_reply_bytes_ = false;
        timed_out_ = false;
        replied_early_ = false;
        eof_ = false;
        buf_.clear();
        bool reused = fd_ >= 0;
        if (!reused && !connect(host, port)) return error_;
        if (send_all(head) && send_all(body) && read_reply()) return error_;  // empty for a 2xx
        close();
        if (!reused || got_reply_bytes_ || timed_out_) break;
    }
    return error_.empty() ? "ConnectionError: the post failed" : error_;
}

bool Connection::connect(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return fail("ConnectionError: cannot resolve " + host + ": " + gai_strerror(rc));
    // Only the last address's failure is reported: an earlier one (::1 refused
    // before 127.0.0.1 answers) did not end the attempt.
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
        error_.clear();
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            fail("ConnectionError: cannot open a socket: " + errno_text(errno));
            continue;
        }
        fd_ = fd;
        rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            socklen_t len = sizeof err;
            err = !wait_for(POLLOUT) ? ETIMEDOUT
                  : getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ? errno : err;
        }
        if (err == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            break;
        }
        ::close(fd);
        fd_ = -1;
        if (!timed_out_) fail("ConnectionError: cannot connect to " + host + ":" + port + ": " + errno_text(err));
        if (timed_out_) break;
    }
    freeaddrinfo(found);
    return fd_ >= 0;
}

// Waits until `events` or the post's deadline; false (timed_out_ set) at the deadline.
bool Connection::wait_for(short events) {
    for (;;) {
        double left = deadline_ - now_s();
        if (left <= 0) {
            timed_out_ = true;
            error_.clear();
            return fail("Timeout: no whole reply from the sidecar within " + seconds_text(timeout_s_) + " s");
        }
        pollfd p{fd_, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min(std::ceil(left * 1000.0), double(INT_MAX))));
        revents_ = p.revents;
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return fail("ConnectionError: " + errno_text(errno));
    }
}

bool Connection::send_all(const std::string& data) {
    Pacer pace;
    size_t sent = 0;
    while (sent < data.size() && !replied_early_) {
        pace(sent);
        size_t size = std::min(pace_bytes, data.size() - sent);
        ssize_t n = ::send(fd_, data.data() + sent, size, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A sidecar may answer before it has read the whole body (a 413
            // for its size) and stop reading: that reply ends the sending.
            if (!wait_for(eof_ ? POLLOUT : POLLOUT | POLLIN)) return false;
            if (revents_ & (POLLIN | POLLHUP | POLLERR)) answered_early(false);
        } else {
            int err = errno;
            // Reset by a sidecar that answered and closed: its reply, if one
            // came whole, says why.
            if (answered_early(true)) return true;
            return fail("ConnectionError: sending to the sidecar failed: " + errno_text(err));
        }
    }
    return true;
}

// Reads what the sidecar sent while the body was going out, without waiting;
// true (replied_early_ set) when that is a whole reply. `closed`: sending
// failed, so nothing comes beyond what has arrived.
bool Connection::answered_early(bool closed) {
    char chunk[16384];
    while (!eof_ && buf_.size() <= max_reply) {
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buf_.append(chunk, static_cast<size_t>(n));
            got_reply_bytes_ = true;
        } else if (n == 0) {
            eof_ = true;
        } else if (errno == EINTR) {
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            eof_ = true;  // a reset: what arrived before it is all there is
        }
    }
    if (closed) eof_ = true;
    if (buf_.empty()) return false;
    replied_early_ = parse_reply(buf_, eof_).state == Reply::complete;
    return replied_early_;
}

// Appends what arrives next to buf_; false on error, deadline or end of stream (eof_ set).
bool Connection::fill() {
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
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail("ConnectionError: reading the sidecar's reply failed: " + errno_text(errno));
        if (!wait_for(POLLIN)) return false;
    }
}

// Reads one whole reply; keeps the connection only if the sidecar keeps it
// alive and sent nothing after the reply. A reply whose status is outside
// 2xx still returns true, with its error text in error_.
bool Connection::read_reply() {
    for (;;) {
        Reply r = parse_reply(buf_, eof_);
        if (r.state == Reply::complete) {
            // A whole reply, whatever its status: the connection stays usable,
            // unless the reply came before the whole body went out.
            status_ = r.status;
            error_ = status_error(r.status, r.reason, r.body_head, r.body_size);
            if (replied_early_ && error_.empty())  // it cannot have read what was not sent
                error_ = "ConnectionError: the sidecar answered HTTP " + std::to_string(r.status) +
                         " before the whole body was sent";
            if (!r.keep_alive || r.size != buf_.size() || replied_early_) close();
            buf_.clear();
            return true;
        }
        if (r.state == Reply::bad) {
            if (taken_anyway(r)) return true;
            if (!got_reply_bytes_) return fail("ConnectionError: the sidecar closed the connection without a reply");
            return fail(std::string("ConnectionError: unreadable reply from the sidecar: ") + r.error);
        }
        if (buf_.size() > max_reply) {
            if (taken_anyway(r)) return true;
            return fail("ConnectionError: reply from the sidecar over 4 MiB");
        }
        if (!fill() && !eof_) return taken_anyway(r);
    }
}

// A 2xx status line says the sidecar took the post, whatever its body does
// after it: the post is done, and the connection, its reply not read whole, closed.
bool Connection::taken_anyway(const Reply& r) {
    if (!r.head || r.status < 200 || r.status >= 300 || replied_early_) return false;
    status_ = r.status;
    error_.clear();
    close();
    return true;
}

}  // namespace sidecar_http
