// The step publisher's waiting line: caps, taking a post's entries, the post
// token, refused posts narrowed down and the post cap's way back.
#include "eventsink_queue.hpp"

#include <algorithm>

namespace eventsink {

Counts::Refusal& Counts::refusal(int status) {
    // The reference returned points into the vector, so it holds only until another status is
    // added.
    for (auto& r : refusals)
        if (r.status == status) return r;
    refusals.push_back(Refusal{});
    refusals.back().status = status;
    return refusals.back();
}

namespace {

void drop_front(Core& core) {
    core.waiting_bytes -= core.waiting.front().size;
    core.waiting.pop_front();
    // The groups count entries from the front of the line, so a drop there shrinks the first one:
    // {3, 5} becomes {2, 5}, and a group that reaches 0 goes away.
    if (!core.refused_groups.empty() && --core.refused_groups.front() == 0) core.refused_groups.pop_front();
}

void put_front(Core& core, std::vector<Waiting>& taken) {
    // Walks backwards because each push lands in front: A, B taken and C waiting become A, B, C
    // again.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        core.waiting_bytes += it->size;
        core.waiting.push_front(std::move(*it));
    }
    taken.clear();
}

}  // namespace

void trim_to_caps(Core& core) {
    size_t at_count = 0, at_bytes = 0;
    // The byte cap never drops the last entry, so a single one larger than the cap can still be
    // posted.
    while (core.waiting.size() > core.max_waiting ||
           (core.waiting_bytes > core.max_waiting_bytes && core.waiting.size() > 1)) {
        ++(core.waiting.size() > core.max_waiting ? at_count : at_bytes);
        drop_front(core);
    }
    if (at_count) core.dropped_at_count.fetch_add(at_count, std::memory_order_relaxed);
    if (at_bytes) core.dropped_at_bytes.fetch_add(at_bytes, std::memory_order_relaxed);
    // Stored even when nothing was dropped: callers that changed the line rely on this to refresh
    // the copies the due test reads without the lock.
    core.waiting_count_now.store(core.waiting.size(), std::memory_order_relaxed);
    core.waiting_bytes_now.store(core.waiting_bytes, std::memory_order_relaxed);
}

bool take_entries(Core& core, std::vector<Waiting>& taken, bool holder) {
    taken.reserve(max_per_post);
    size_t bytes = 0, cap = core.post_cap.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(core.lock);
    if (!holder) {
        if (core.closing || core.posting) return false;
        core.posting = true;
    }
    // Remembered beyond this call, so that give_back knows to make a group again of what it
    // returns.
    core.narrowing = !core.refused_groups.empty();
    size_t most = core.narrowing ? std::min(max_per_post, core.refused_groups.front()) : max_per_post;
    // The first entry is taken whatever its size, or one over the cap would block the line for
    // good.
    while (!core.waiting.empty() && taken.size() < most &&
           (taken.empty() || bytes + core.waiting.front().size <= cap)) {
        bytes += core.waiting.front().size;
        taken.push_back(std::move(core.waiting.front()));
        core.waiting.pop_front();
    }
    if (core.narrowing && (core.refused_groups.front() -= taken.size()) == 0) core.refused_groups.pop_front();
    if (!holder) core.in_flight = taken.size();
    core.waiting_bytes -= bytes;
    trim_to_caps(core);
    return true;
}

void give_token_back(Core& core) noexcept {
    {
        std::lock_guard<std::mutex> guard(core.lock);
        core.posting = false;
        core.in_flight = 0;
    }
    core.token_back.notify_all();
}

void give_back(Core& core, std::vector<Waiting>& taken) {
    if (taken.empty()) return;
    // If a group of 5 is taken and build_body returns 2, they form a group of 2; should the post
    // then fail, the other 3 go in front as their own group, giving {3, 2}.
    if (core.narrowing) core.refused_groups.push_front(taken.size());
    put_front(core, taken);
    trim_to_caps(core);
}

void split_refused(Core& core, std::vector<Waiting>& taken) {
    size_t total = 0, half = 0, first = 0;
    for (const auto& w : taken) total += w.size;
    while (first < taken.size() && half + taken[first].size <= total / 2) half += taken[first++].size;
    // Both groups need an entry, or narrowing would not advance: sizes 90 and 10 give first = 0,
    // raised to 1. Needs at least two entries in `taken`, since with one the upper bound falls
    // below the lower.
    first = std::clamp<size_t>(first, 1, taken.size() - 1);
    size_t rest = taken.size() - first;
    // Pushed before the first half's count so that it ends up behind it, and both before
    // trim_to_caps, whose drops must shrink the right group.
    core.refused_groups.push_front(rest);
    core.refused_groups.push_front(first);
    put_front(core, taken);
    trim_to_caps(core);
}

void lower_cap(Core& core, size_t body_size) {
    size_t cap = core.post_cap.load(std::memory_order_relaxed);
    // The smaller of the two makes sure a refusal never raises the cap, and the floor of 1 keeps
    // it from sticking at 0, which doubling could not leave.
    core.post_cap.store(std::max<size_t>(1, std::min(cap, body_size / 2)), std::memory_order_relaxed);
    // The wait grows only when a raise came before this refusal: 1, 2, 4 seconds and so on up to
    // 60. Refusals in a row while narrowing leave it unchanged.
    if (core.cap_raised)
        core.raise_wait_s = std::min(raise_wait_max_s, std::max(raise_wait_first_s, core.raise_wait_s * 2));
    core.cap_raised = false;
    core.raise_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(core.raise_wait_s));
}

void raise_cap(Core& core, size_t body_size, size_t written_under) {
    size_t cap = core.post_cap.load(std::memory_order_relaxed);
    // A post of at most half its cap says nothing about larger ones: under a cap of 1000, a body
    // of 500 raises nothing and one of 501 may.
    if (cap >= max_post_bytes || body_size <= written_under / 2 || Clock::now() < core.raise_at) return;
    {
        std::lock_guard<std::mutex> guard(core.lock);
        if (!core.refused_groups.empty()) return;
    }
    cap = std::min(max_post_bytes, cap * 2);
    core.post_cap.store(cap, std::memory_order_relaxed);
    core.cap_raised = true;
    if (cap == max_post_bytes) core.raise_wait_s = 0;  // back where it began
}

}  // namespace eventsink
