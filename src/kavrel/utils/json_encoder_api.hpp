// What kavrel.utils.json_encoder offers other modules in C++: the JSON text of
// a step record whose values are texts, None or wire-schema messages, written
// without Python objects, exactly as json.dumps(record, cls=JsonEncoder) would.
#pragma once

#include <Python.h>

#include <string>

namespace kv_json {

constexpr const char* kCapsuleName = "kavrel.utils.json_encoder._record_writer";

struct RecordWriter {
    // 1: written (appended to *out), or, with out null, known to be writable;
    // 0: not such a record (nothing written, no error); -1: a Python error is set.
    int (*write_record)(PyObject* record, std::string* out);
    // Appends `text` as a JSON string literal, escaped as json.dumps does
    // (ASCII only): for embedding JSON text in JSON.
    void (*append_ascii_string)(std::string& out, const char* text, size_t size);
    // The same for a Python str; -1 with a Python error set if it is none.
    int (*append_py_string)(std::string& out, PyObject* text);
};

inline const RecordWriter* import_record_writer() {
    return static_cast<const RecordWriter*>(PyCapsule_Import(kCapsuleName, 0));
}

}  // namespace kv_json
