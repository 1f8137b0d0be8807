// The step publisher's body writer: entries and post bodies as json.dumps writes them.
#include "eventsink_body.hpp"

#include "entryid.hpp"

#include <algorithm>
#include <iterator>

namespace eventsink {

void open_entry(std::string& out) {
    out.append("{\"entryId\": \"");
    entryid::append_uuid4(out);
    out.append("\", \"event\": ");
}

void close_entry(std::string& out) { out.append(", \"contentType\": \"application/json\"}"); }

namespace {

void append_entry(const kv_json::RecordWriter& writer, std::string& out, const char* event, size_t size) {
    open_entry(out);
    writer.append_ascii_string(out, event, size);
    close_entry(out);
}

}  // namespace

bool write_entry(const kv_json::RecordWriter& writer, Waiting& w) {
    // An entry that already has its text is left as it is, so the id written into it the first
    // time stays the same on later calls.
    if (!w.entry.empty()) return true;
    thread_local std::string event;
    event.clear();
    if (!writer.write_captured(w.record, &event)) return false;
    // The fixed text around the event takes about 100 bytes, which the 128 covers; the sixteenth
    // leaves room for escapes.
    w.entry.reserve(event.size() + event.size() / 16 + 128);
    append_entry(writer, w.entry, event.data(), event.size());
    w.record = {};
    w.size = w.entry.size();
    if (event.capacity() > (4u << 20)) std::string().swap(event);
    return true;
}

BodyNotes build_body(Core& core, std::vector<Waiting>& taken) {
    BodyNotes notes;
    const size_t cap = notes.cap = core.post_cap.load(std::memory_order_relaxed);
    std::string& body = core.body;
    body.clear();
    core.spans.clear();
    size_t estimate = 2;
    // For a captured record this is only a guess: a size of 3000 counts as 4000 + 375 + 256, plus
    // 2 for the separator. A wrong guess costs a reallocation, since the real limit is checked
    // below.
    for (const auto& w : taken) estimate += 2 + (w.entry.empty() ? w.size / 3 * 4 + w.size / 8 + 256 : w.entry.size());
    body.reserve(std::min(estimate, cap));
    body.push_back('[');
    thread_local std::string event;
    sidecar_http::Pacer pace;
    size_t kept = 0, next = 0;
    for (; next < taken.size(); ++next) {
        Waiting& w = taken[next];
        pace(body.size());
        // Cutting back to `mark` also removes the separator, while `begin` lies after it, so spans
        // and kept texts hold the entry alone.
        size_t mark = body.size();
        if (kept) body.append(", ");
        size_t begin = body.size();
        if (!w.entry.empty()) {
            body.append(w.entry);
        } else {
            event.clear();
            if (!core.writer->write_captured(w.record, &event)) {
                body.resize(mark);
                ++notes.unwritable;
                continue;
            }
            append_entry(*core.writer, body, event.data(), event.size());
        }
        // With a cap of 1000, a body of 600 that the next entry brings to 1000 is already over,
        // because the bracket makes it 1001.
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
        // Closes the gaps left by unwritable records, so that taken[i] and spans[i] describe the
        // same entry; keep_entry_texts depends on it.
        if (&taken[kept] != &w) taken[kept] = std::move(w);
        ++kept;
        if (notes.alone) {
            ++next;
            break;
        }
    }
    body.push_back(']');
    // The entry that did not fit is at `next` and so leads the ones given back, which keeps the
    // oldest first.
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
// the very same entries (ids included).
void keep_entry_texts(Core& core, std::vector<Waiting>& taken) {
    for (size_t i = 0; i < taken.size(); ++i) {
        Waiting& w = taken[i];
        if (!w.entry.empty()) continue;
        // Reads the body, so it has to run before trim_body or another build_body replaces that
        // text.
        w.entry.assign(core.body, core.spans[i].first, core.spans[i].second);
        w.record = {};
        w.size = w.entry.size();
    }
}

// Lets go of a body far larger than posts usually are.
void trim_body(Core& core) {
    // Swapping with an empty string releases the memory, where clear() would keep the capacity.
    if (core.body.capacity() > 4 * max_post_bytes) std::string().swap(core.body);
}

}  // namespace eventsink
