// The step publisher's batching loop: when a post is due, how each post's
// outcome settles its entries, and the last post at the end of the process.
#include "eventsink.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace eventsink {

namespace {

constexpr size_t post_above = 100;              // more waiting entries than this make a post due
constexpr double post_every_seconds = 1.0;      // ... and so does this much time since the last post
constexpr double poll_seconds = 0.01;
constexpr int too_large = 413;                  // the sidecar's answer to a body over its limit: lowers the post cap
constexpr double retry_first_seconds = 0.5;     // backoff while the sidecar does not answer
constexpr double retry_max_seconds = 5.0;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Writes the body of the taken entries and, when `own_post`, posts it with
// the C++ client within `timeout_s` (`named_s`: the deadline its timeout
// names, when it is the rest of one). No GIL needed.
void write_and_post(Core& core, Round& r, bool own_post, double timeout_s, double named_s = 0) {
    r.notes = build_body(core, r.taken);
    r.body_size = core.body.size();
    if (!own_post) return;
    r.error = core.http.post("localhost", core.port, core.path, core.body, timeout_s, named_s);
    r.status = core.http.status();
    if (r.error.empty()) std::vector<Waiting>().swap(r.taken);
    else keep_entry_texts(core, r.taken);
    trim_body(core);
}

// Counts what writing a body met. No GIL needed.
void count_notes(Core& core, const BodyNotes& notes) {
    if (!notes.alone && !notes.unwritable) return;
    std::lock_guard<std::mutex> guard(core.counts_lock);
    Counts& c = core.counts;
    if (notes.alone) {
        ++c.alone;
        c.alone_largest = std::max(c.alone_largest, notes.alone);
        c.alone_cap = notes.cap;
    }
    c.unwritable += notes.unwritable;
}

// Statuses that answer a post's size (413) or content (400, 422): the post is
// narrowed down to the entry refused, which alone is dropped. Any other
// failing status is an outage.
bool refusal(int status) {
    return status == too_large || status == 400 || status == 422;
}

// How a post ended.
enum class Outcome {
    delivered,  // the sidecar took the entries
    refused,    // a refusal: the entries went back to wait in two groups, or the one entry was dropped
    failed,     // no answer, or another failing status: the entries went back to wait
};

// Settles a round's entries and counts what it met.
Outcome settle(Core& core, Round& r) {
    Outcome outcome = Outcome::failed;
    kv::without_gil([&] {
        count_notes(core, r.notes);
        if (r.error.empty()) {
            raise_cap(core, r.body_size, r.notes.cap);
            outcome = Outcome::delivered;
            return;
        }
        if (!refusal(r.status)) {
            std::lock_guard<std::mutex> guard(core.lock);
            give_back(core, r.taken);
            return;
        }
        outcome = Outcome::refused;
        if (r.taken.empty()) return;  // a post of nothing: nothing lost, no outage
        {
            std::lock_guard<std::mutex> guard(core.counts_lock);
            Counts::Refusal& c = core.counts.refusal(r.status);
            c.reply = r.error;
            if (r.taken.size() > 1) {
                ++c.posts;
            } else {
                ++c.dropped;
                c.largest = std::max(c.largest, r.taken.front().size);
            }
        }
        if (r.taken.size() == 1) {
            std::vector<Waiting>().swap(r.taken);
            return;
        }
        if (r.status == too_large) lower_cap(core, r.body_size);
        std::lock_guard<std::mutex> guard(core.lock);
        split_refused(core, r.taken);
    });
    return outcome;
}

// Keeps the outage's state and writes its two lines: when posts begin to
// fail, and when one goes through again.
void note_outcome(py::handle self, Core& core, Outcome outcome, const std::string& error) {
    if (outcome == Outcome::failed) {
        if (!core.failing) {
            core.failing = true;
            core.failed_tries = 0;
            log(self, "Cannot post to the sidecar: " + error + " (" + core.url + "); keeping at most " +
                          std::to_string(core.max_waiting) + " entries and retrying");
        }
        ++core.failed_tries;
        return;
    }
    if (outcome != Outcome::delivered) return;
    uint64_t dropped = core.dropped();
    if (core.failing) {
        core.failing = false;
        log(self, "Posting to the sidecar again after " + std::to_string(core.failed_tries) + " failed attempts; " +
                      std::to_string(dropped - core.dropped_at_success) + " waiting entries were dropped meanwhile");
    }
    core.dropped_at_success = dropped;
}

std::string bytes_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace

bool counts_waiting(Core& core) {
    bool any = false;
    kv::with_lock(core.counts_lock, [&] { any = !core.counts.empty(); });
    return any;
}

void log_counts(py::handle self, Core& core, const std::string& when) {
    Counts c;
    kv::with_lock(core.counts_lock, [&] { std::swap(c, core.counts); });
    if (c.empty()) return;
    std::string dropped, split;
    uint64_t dropped_n = 0, split_n = 0;
    for (const auto& r : c.refusals) {
        if (r.dropped) {
            dropped += (dropped.empty() ? "" : "; ") + std::to_string(r.dropped) + " with " + r.reply +
                       (r.dropped == 1 ? ", of " : ", the largest ") + bytes_text(r.largest);
            dropped_n += r.dropped;
        }
        if (r.posts) {
            split += (split.empty() ? "" : "; ") + std::to_string(r.posts) + " with " + r.reply;
            split_n += r.posts;
        }
    }
    // One line for the refusals, whatever their number.
    std::string posts_split = std::to_string(split_n) + " posts of several entries (" + split + ")";
    std::string cap_now = "a post now at most " + bytes_text(core.post_cap.load(std::memory_order_relaxed));
    if (dropped_n)
        log(self, "Dropped " + std::to_string(dropped_n) + " entries " + when + ": the sidecar refused them alone (" +
                      dropped + ")" +
                      (split_n ? "; it refused " + posts_split + ", posted again in halves, " + cap_now : ""));
    else if (split_n)
        log(self, "The sidecar refused " + posts_split + " " + when + "; their entries went again in halves, " +
                      cap_now);
    if (c.alone)
        log(self, "Posted " + std::to_string(c.alone) + " entries alone " + when + ": over the cap of " +
                      std::to_string(c.alone_cap) + " bytes a post (the largest " + bytes_text(c.alone_largest) +
                      ")");
    if (c.unwritable)
        log(self, "Dropped " + std::to_string(c.unwritable) + " entries " + when +
                      ": their messages' wire bytes could not be written as JSON");
}

void process_batch(py::object self) {
    Core& core = core_of(self);
    // A batch worker: waking up, it never preempts the thread serving the RPCs
    // (a post's few milliseconds of work would stall a step). Only a hint; the
    // paced writes and sends (pace_bytes) keep its bursts short either way.
    sched_param batch{};
    sched_setscheduler(0, SCHED_BATCH, &batch);
    auto last_post = Clock::now();
    bool again = false;    // a refused post's entries go again at the next poll
    bool failing = false;  // core.failing, as the token holder left it
    double retry_in_s = retry_first_seconds;
    auto next_try = Clock::now();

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

        {
            auto token = kv::on_exit([&core]() noexcept { give_token_back(core); });
            if (!own_post) post_through_requests(core, r, false, core.post_timeout_s);
            Outcome outcome = settle(core, r);
            // Logged with the token held: the last post's lines come after these.
            note_outcome(self, core, outcome, r.error);
            again = outcome == Outcome::refused && core.waiting_count_now.load(std::memory_order_relaxed) > 0;
            failing = core.failing;
            if (outcome != Outcome::failed) {
                last_post = Clock::now();
            } else {
                if (core.failed_tries == 1) retry_in_s = retry_first_seconds;
                next_try = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(retry_in_s));
                retry_in_s = std::min(retry_in_s * 2, retry_max_seconds);
            }
        }
    }
}

namespace {

// The last post of a sink whose process ends (at the interpreter's exit, or
// when kavrel-sim stops): what waits, and what a post in flight gives back,
// goes out in posts that all end within one post deadline from `start`.
// Nothing waiting costs nothing: no post, and no wait for a post in flight
// that carries no entries. What is not posted by then is dropped, and the log
// says how many. The batching loop posts no more. A forked child leaves the
// entries to the process whose threads post them.
void post_at_end(py::handle self, Clock::time_point start) {
    Core& core = core_of(self);
    if (!core.enabled || core.pid != getpid()) return;
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(core.post_timeout_s));
    bool held = false, done = false;
    size_t waiting = 0;
    kv::without_gil([&] {
        std::unique_lock<std::mutex> guard(core.lock);
        core.closing = true;
        done = core.gave_up || (core.waiting.empty() && (!core.posting || core.in_flight == 0));
        if (done) return;
        held = core.token_back.wait_until(guard, deadline, [&] { return !core.posting; });
        if (held) core.posting = true;
        else core.gave_up = true;
        waiting = core.waiting.size() + (held ? 0 : core.in_flight);
    });
    if (done) {
        log_counts(self, core, "at the end of the process");
        return;
    }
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
            write_and_post(core, r, own_post, left, core.post_timeout_s);
        });
        if (!own_post) post_through_requests(core, r, true, left);
        Outcome outcome = settle(core, r);
        if (outcome == Outcome::failed) {
            error = r.error;
            break;
        }
        note_outcome(self, core, outcome, r.error);
        kv::with_lock(core.lock, [&] { waiting = core.waiting.size(); });
    }
    log_counts(self, core, "at the end of the process");
    if (!waiting) return;
    std::deque<Waiting> lost;
    kv::with_lock(core.lock, [&] {
        lost.swap(core.waiting);
        core.refused_groups.clear();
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

}  // namespace

// The last post of every sink of this process, all within one post deadline.
void post_waiting() {
    auto start = Clock::now();
    for (py::handle sink : py::list(sinks.get())) post_at_end(sink, start);
}

}  // namespace eventsink
