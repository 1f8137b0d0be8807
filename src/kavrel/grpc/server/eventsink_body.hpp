// The step publisher's body writer: bulk-publish entries and the body of a
// post, written as json.dumps writes the list of entries. No Python calls here.
#pragma once

#include "eventsink_queue.hpp"

#include <string>
#include <vector>

namespace eventsink {

// An entry's text around its event (the record's JSON as a JSON string):
// {"entryId": ..., "event": <event>, "contentType": ...}.
void open_entry(std::string& out);
void close_entry(std::string& out);

// Writes a captured record's entry into w.entry; false if it cannot be written.
bool write_entry(const kv_json::RecordWriter& writer, Waiting& w);

// What writing a post's body met, for the log.
struct BodyNotes {
    size_t cap = 0;          // the post cap the body was written under
    size_t alone = 0;        // the size of an entry over the post cap, posted alone
    size_t unwritable = 0;   // entries dropped: their records could not be written
};

// Writes the body of a post into core.body, straight from the captured
// records, and closes it before it grows past the post cap as written: the
// entries that do not fit go back to wait, their text kept. An entry over the
// cap by itself goes alone.
BodyNotes build_body(Core& core, std::vector<Waiting>& taken);

// Keeps in each taken entry its text from the body, so that the next try posts
// the very same entries (ids included).
void keep_entry_texts(Core& core, std::vector<Waiting>& taken);

// Lets go of a body far larger than posts usually are.
void trim_body(Core& core);

}  // namespace eventsink
