// The step publisher's waiting line: the entries waiting for the sidecar, the
// caps that bound them, the post token and the post cap. No Python calls here
// (the record writer's header only names Python's types).
#pragma once

#include "../../utils/json_encoder_api.hpp"
#include "sidecar_http.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace eventsink {

constexpr size_t max_per_post = 1000;           // a post's entries, and its body's bytes: well under
constexpr size_t max_post_bytes = 2u << 20;     // the sidecar's 4 MB request limit; also makes a post due
constexpr double default_post_timeout_s = 5.0;  // a whole post: connecting, sending, the reply
constexpr double raise_wait_first_s = 1.0;      // the post cap's way back after a raise it was refused at
constexpr double raise_wait_max_s = 60.0;

using Clock = std::chrono::steady_clock;

// A waiting entry: the JSON text of its bulk-publish entry, or, for a record
// of texts and wire messages, the record taken apart, written out by the
// batching thread without the GIL.
struct Waiting {
    std::string entry;
    kv_json::Captured record;
    size_t size = 0;
};

struct RequestsPost;

// What the statistics lines count, by cause, between two of them.
struct Counts {
    struct Refusal {
        int status = 0;
        std::string reply;      // the latest refusal's reply, as its error text
        uint64_t posts = 0;     // posts of several entries refused, narrowed down
        uint64_t dropped = 0;   // entries refused alone, dropped
        size_t largest = 0;     // ... the largest of them, in bytes
    };
    std::vector<Refusal> refusals;  // by status, in order of the first refusal
    uint64_t alone = 0;             // entries over the post cap, posted alone
    size_t alone_largest = 0;
    size_t alone_cap = 0;           // the cap they were over, the latest
    uint64_t unwritable = 0;        // entries dropped: their records could not be written

    Refusal& refusal(int status);
    bool empty() const { return refusals.empty() && !alone && !unwritable; }
};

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
    const kv_json::RecordWriter* writer = nullptr;  // writes captured records
    sidecar_http::Connection http;         // token holder only
    std::string body;                      // token holder only: the post body, reused
    std::vector<std::pair<size_t, size_t>> spans;  // ... and where each entry lies in it
    double post_timeout_s = default_post_timeout_s;
    std::shared_ptr<RequestsPost> requests_post;  // token holder only: the last one
    std::atomic<size_t> post_cap{max_post_bytes};  // a post's bytes; lowered after a 413 by the holder
    Clock::time_point raise_at{};          // token holder only: the post cap may come back from then on
    double raise_wait_s = 0;               // ... so long after a 413
    bool cap_raised = false;               // ... raised since the last 413
    bool narrowing = false;                // token holder only: the post in hand is a refused group's
    bool failing = false;                  // token holder only: posts fail, retried with a backoff
    unsigned failed_tries = 0;             // ... since the outage began
    uint64_t dropped_at_success = 0;       // ... dropped() at the last post that went through
    size_t max_waiting = 10000;
    size_t max_waiting_bytes = 8u << 20;
    std::mutex lock;
    std::condition_variable token_back;    // `posting` went false
    bool posting = false;                  // under lock: the token is taken
    bool closing = false;                  // under lock: the process ends, the batching loop posts no more
    bool gave_up = false;                  // under lock: the last post waited for the token in vain
    size_t in_flight = 0;                  // under lock: entries the batching thread took
    std::deque<Waiting> waiting;           // oldest first
    // Under lock: refused posts being narrowed down, as the sizes of the
    // groups at the front of `waiting` that each go in a post of their own.
    std::deque<size_t> refused_groups;
    size_t waiting_bytes = 0;              // under lock
    std::atomic<size_t> waiting_count_now{0};  // copies for the batching loop's due test
    std::atomic<size_t> waiting_bytes_now{0};
    std::atomic<uint64_t> dropped_at_count{0};  // entries dropped at each cap, ever
    std::atomic<uint64_t> dropped_at_bytes{0};
    uint64_t logged_at_count = 0, logged_at_bytes = 0;  // statistics thread only
    std::mutex counts_lock;
    Counts counts;                         // under counts_lock

    uint64_t dropped() const {
        return dropped_at_count.load(std::memory_order_relaxed) + dropped_at_bytes.load(std::memory_order_relaxed);
    }
};

// Drops the oldest entries beyond the caps, keeping at least the newest (lock held).
void trim_to_caps(Core& core);

// Takes the entries due for one post, oldest first, leaving the rest waiting,
// and with them the post token unless `holder` holds it already: at most one
// refused group, while one waits. False, taking nothing, once the process
// ends (for the batching loop). The lock is held only while they are moved out.
bool take_entries(Core& core, std::vector<Waiting>& taken, bool holder);

// Gives the post token back.
void give_token_back(Core& core) noexcept;

// Puts entries taken and not posted, or not taken by the sidecar, back in
// front of those that came meanwhile (lock held); a refused group's stay one.
void give_back(Core& core, std::vector<Waiting>& taken);

// A refusal of a post of several entries, for their size or their content,
// answers that post: its entries go back to wait as two groups, the first
// half of their bytes and the rest, each then posted on its own and narrowed
// down the same way to the one entry refused alone (lock held).
void split_refused(Core& core, std::vector<Waiting>& taken);

// After a 413 to a post of several entries, `body_size` bytes: later posts
// stay under half of it. Token holder only.
void lower_cap(Core& core, size_t body_size);

// After a post the sidecar took, `body_size` bytes written under the cap
// `written_under`: a cap lowered by a 413 doubles back towards
// max_post_bytes with each post that filled more than half of it, once no
// refused group waits. A cap refused again soon after a raise waits before
// the next (1 s, doubling up to a minute), so a sidecar with a real limit
// sees one refused post a minute at most. Token holder only.
void raise_cap(Core& core, size_t body_size, size_t written_under);

}  // namespace eventsink
