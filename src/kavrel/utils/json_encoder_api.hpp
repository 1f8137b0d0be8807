// What kavrel.utils.json_encoder offers other modules in C++ (its capsule
// `_record_writer`, see kv::offer): the JSON text of
// a step record whose values are texts, None or wire-schema messages, written
// without Python objects, exactly as json.dumps(record, cls=JsonEncoder) would.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace kv_json {

// A record taken apart while the GIL is held, to be written later without it:
// JSON text pieces, and wire-schema messages as their wire bytes.
struct Captured {
    struct Piece {
        std::string bytes;  // JSON text, or a message's wire bytes
        int message = -1;   // the message's schema index; -1 for text
    };
    std::vector<Piece> pieces;
    size_t size() const {
        size_t n = 0;
        for (const auto& p : pieces) n += p.bytes.size();
        return n;
    }
};

struct RecordWriter {
    // 1: written (appended to *out), or, with out null, known to be writable;
    // 0: not such a record (nothing written, no error); -1: a Python error is set.
    int (*write_record)(PyObject* record, std::string* out);
    // Appends `text` as a JSON string literal, escaped as json.dumps does
    // (ASCII only): for embedding JSON text in JSON.
    void (*append_ascii_string)(std::string& out, const char* text, size_t size);
    // The same for a Python str; -1 with a Python error set if it is none.
    int (*append_py_string)(std::string& out, PyObject* text);
    // Takes a record apart as write_record would write it (same results): 0
    // also for a message whose wire bytes the writer would not render as
    // MessageToDict does (odd wire types, map entries with other fields), which
    // is then left to JsonEncoder. The GIL must be held.
    int (*capture_record)(PyObject* record, Captured* out);
    // Appends a captured record's JSON text; needs no GIL. False (out unchanged
    // in length) only for bytes capture_record would not have taken.
    bool (*write_captured)(const Captured& record, std::string* out);
};

}  // namespace kv_json
