// JSON encoder for records that carry protobuf messages: a message becomes the
// object of protobuf's JSON mapping (camelCase field names, 64-bit integers as
// text, bytes in base64); anything else the base encoder cannot take fails.
// For the step publisher it also writes records of texts and wire-schema
// messages straight from the messages' wire bytes, in the very same text.
#include "kv.hpp"
#include "json_encoder_api.hpp"
#include "protojson.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace {

using namespace protojson;

// Collaborators looked up at call time (tests replace them).
kv::Collaborator json{"json", "json", kv::whole};
// MessageToDict turns a message into plain dicts, lists and scalars, which the base encoder then
// writes like other Python values.
kv::Collaborator json_format{"json_format", "google.protobuf", "json_format"};
kv::Collaborator Message{"Message", "google.protobuf.message", "Message"};

// ---------------------------------------------------------------- JSON text pieces

void append_ascii_string(std::string& out, const char* s, size_t n) { append_utf8_string(out, s, n); }

int append_py_string(std::string& out, PyObject* text) {
    if (!PyUnicode_Check(text)) {
        PyErr_SetString(PyExc_TypeError, "expected str");
        return -1;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    // Room for the text if nothing needs an escape; escapes make the string grow further.
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto* p = static_cast<const unsigned char*>(data);
        Py_ssize_t i = 0;
        while (i < n) {
            Py_ssize_t run = i;
            // Copies the longest stretch that needs no escape in one go, then handles the one
            // character that stopped it. The stretch may be empty, as between two adjacent quotes.
            i = skip_plain(p + i, p + n) - p;
            out.append(reinterpret_cast<const char*>(p + run), i - run);
            if (i < n) append_code_point(out, p[i++]);
        }
    } else {
        // Wider kinds go code point by code point. A lone surrogate is escaped as it stands, as
        // json.dumps does it.
        for (Py_ssize_t i = 0; i < n; ++i) append_code_point(out, PyUnicode_READ(kind, data, i));
    }
    out.push_back('"');
    return 0;
}

// ---------------------------------------------------------------- schema

Schema messages;
// Keyed by the exact class, so an instance of a subclass is not found and its record is left to
// JsonEncoder.
std::unordered_map<PyObject*, int> message_of_type;  // message class -> index

// Returns the index of a descriptor in messages, adding it and, through its fields, every message
// type it reaches. The index goes into seen before the fields are walked, so a type that contains
// itself finds its own index and the recursion ends.
int schema_index(py::handle descriptor, std::unordered_map<PyObject*, int>& seen) {
    auto found = seen.find(descriptor.ptr());
    if (found != seen.end()) return found->second;
    int index = static_cast<int>(messages.size());
    seen[descriptor.ptr()] = index;
    messages.emplace_back();
    // Filled as a local and stored by index at the end: the nested calls grow messages, which may
    // move its elements, so a reference into it would not survive them.
    MessageInfo info;
    if (py::str(descriptor.attr("full_name")).cast<std::string>().rfind("google.protobuf.", 0) == 0) {
        info.writable = false;  // well-known types have JSON forms of their own
    }
    for (py::handle field : descriptor.attr("fields")) {
        FieldInfo f;
        f.number = field.attr("number").cast<uint32_t>();
        f.type = field.attr("type").cast<int>();
        f.repeated = field.attr("is_repeated").cast<bool>();
        // An enum's JSON form is its value's name, which is not kept here, and write_scalar has no
        // case for groups or enums.
        if (kv::truth(field.attr("is_extension")) || f.type == kGroup || f.type == kEnum) info.writable = false;
        std::string name = field.attr("json_name").cast<std::string>();
        // Quoted, escaped and joined with its colon once, so that write_message only has to append
        // it.
        append_utf8_string(f.key, name.data(), name.size());
        f.key.append(": ");
        if (f.type == kMessage) {
            py::object nested = field.attr("message_type");
            // On the wire a map is a repeated message with a key and a value; this flag sends it
            // to write_map, and f.message is then the entry type's index.
            f.map = nested.attr("GetOptions")().attr("map_entry").cast<bool>();
            f.message = schema_index(nested, seen);
        }
        info.fields.push_back(std::move(f));
    }
    // MessageToDict lists fields by number, and write_message writes them in the order of this
    // vector.
    std::sort(info.fields.begin(), info.fields.end(),
              [](const FieldInfo& a, const FieldInfo& b) { return a.number < b.number; });
    messages[index] = std::move(info);
    return index;
}

void build_schema(py::module_ api) {
    // Afresh: an init that failed halfway runs again at the next import.
    messages.clear();
    message_of_type.clear();
    std::unordered_map<PyObject*, int> seen;
    // Only top-level messages get an entry in message_of_type. Nested types and map entries enter
    // messages through the fields that use them.
    for (auto item : py::dict(api.attr("DESCRIPTOR").attr("message_types_by_name"))) {
        int index = schema_index(item.second, seen);
        py::object cls = api.attr(item.first);
        message_of_type[cls.inc_ref().ptr()] = index;  // kept for the interpreter's life
    }
    // A message is writable only if everything it holds is.
    for (bool changed = true; changed;) {
        // Repeats until a pass changes nothing, since a message may come before the one that
        // spoils it. With A holding B, B holding C and C unwritable, the first pass marks B, the
        // second A, and the third ends the loop. The flag only goes from true to false, so the
        // loop ends even with types that contain each other.
        changed = false;
        for (auto& m : messages) {
            if (!m.writable) continue;
            for (auto& f : m.fields) {
                if (f.message >= 0 && !messages[f.message].writable) {
                    m.writable = false;
                    changed = true;
                    break;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- records

PyObject* serialize_to_string() {
    static PyObject* const n = kv::interned("SerializeToString");
    return n;
}

// The schema index of a value's class, or -1 both for a class not in the schema and for a message
// this writer cannot render.
int message_index(PyObject* value) {
    auto found = message_of_type.find(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    if (found == message_of_type.end() || !messages[found->second].writable) return -1;
    return found->second;
}

// Works in two passes: the first settles whether every key and value is of a kind that can be
// written, the second appends the text. Dict and str must be exact types, because a subclass may
// behave differently under the base encoder.
int write_record(PyObject* record, std::string* out) {
    if (!PyDict_CheckExact(record)) return 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return 0;
        if (!(value == Py_None || PyUnicode_CheckExact(value) || message_index(value) >= 0)) return 0;
    }
    if (!out) return 1;

    size_t start = out->size();
    out->push_back('{');
    pos = 0;
    bool first = true;
    while (PyDict_Next(record, &pos, &key, &value)) {
        // The separators ", " and ": " are json.dumps's defaults; the text has to match it to the
        // byte.
        if (!first) out->append(", ");
        first = false;
        if (append_py_string(*out, key) < 0) return -1;
        out->append(": ");
        if (value == Py_None) {
            out->append("null");
        } else if (PyUnicode_CheckExact(value)) {
            if (append_py_string(*out, value) < 0) return -1;
        } else {
            Py_INCREF(value);  // the record may change while the call runs Python
            PyObject* wire = PyObject_CallMethodNoArgs(value, serialize_to_string());
            bool ok = false;
            if (wire && PyBytes_Check(wire)) {
                const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(wire));
                size_t size = static_cast<size_t>(PyBytes_GET_SIZE(wire));
                // The check comes before the writing, because write_message is laxer: of a
                // repeated singular field it takes the last occurrence, where check_message
                // refuses the bytes.
                int index = message_index(value);
                ok = check_message(messages, index, data, size) && write_message(messages, *out, index, data, size);
            }
            Py_XDECREF(wire);
            Py_DECREF(value);
            if (!ok) {
                // Whatever this writer cannot take, MessageToDict gets to decide.
                PyErr_Clear();
                // Drops the brace and the pairs already written, keeping what the caller had in
                // out before.
                out->resize(start);
                return 0;
            }
        }
    }
    out->push_back('}');
    return 1;
}

// Does the Python part of write_record and puts off the rendering: messages are serialized and
// their bytes copied, so the result refers to no Python object. The pieces are of use only after a
// return of 1, as a later failure leaves them half filled.
int capture_record(PyObject* record, kv_json::Captured* out) {
    int writable = write_record(record, nullptr);
    if (writable <= 0) return writable;
    out->pieces.clear();
    // The text piece to append to, opened anew after a message. {"a": None, "m": msg, "b": "x"}
    // becomes three pieces: the text up to and including "m": and its space, the wire bytes of
    // msg, and the text from the next comma to the closing brace.
    auto text = [&]() -> std::string& {
        if (out->pieces.empty() || out->pieces.back().message >= 0) out->pieces.emplace_back();
        return out->pieces.back().bytes;
    };
    text().push_back('{');
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool first = true;
    while (PyDict_Next(record, &pos, &key, &value)) {
        if (!first) text().append(", ");
        first = false;
        if (append_py_string(text(), key) < 0) return -1;
        text().append(": ");
        if (value == Py_None) {
            text().append("null");
        } else if (PyUnicode_CheckExact(value)) {
            if (append_py_string(text(), value) < 0) return -1;
        } else {
            int index = message_index(value);
            Py_INCREF(value);
            PyObject* wire = PyObject_CallMethodNoArgs(value, serialize_to_string());
            Py_DECREF(value);
            // Bytes the writer would not render as MessageToDict does are
            // left to it, as write_record leaves them.
            if (!wire || !PyBytes_Check(wire) ||
                !check_message(messages, index, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(wire)),
                               static_cast<size_t>(PyBytes_GET_SIZE(wire)))) {
                Py_XDECREF(wire);
                PyErr_Clear();
                return 0;
            }
            kv_json::Captured::Piece piece;
            piece.message = index;
            piece.bytes.assign(PyBytes_AS_STRING(wire), static_cast<size_t>(PyBytes_GET_SIZE(wire)));
            Py_DECREF(wire);
            out->pieces.push_back(std::move(piece));
        }
    }
    text().push_back('}');
    return 1;
}

// Joins the pieces in order, rendering the messages. It touches no Python object and only reads
// messages, which is filled at import; both must stay so for it to run without the GIL.
bool write_captured(const kv_json::Captured& record, std::string* out) {
    size_t start = out->size();
    for (const auto& piece : record.pieces) {
        if (piece.message < 0) {
            out->append(piece.bytes);
        } else if (!write_message(messages, *out, piece.message,
                                  reinterpret_cast<const uint8_t*>(piece.bytes.data()), piece.bytes.size())) {
            out->resize(start);
            return false;
        }
    }
    return true;
}

// The entries are matched by position, so their order must be that of RecordWriter's members.
const kv_json::RecordWriter record_writer = {write_record, append_ascii_string, append_py_string, capture_record,
                                        write_captured};

// The publisher's way for Python (tests and benchmarks): the text, or None.
py::object encode_record(py::handle record) {
    // Goes through capture and write as two steps, so that Python callers exercise the same path
    // as a delayed write.
    kv_json::Captured captured;
    int r = capture_record(record.ptr(), &captured);
    if (r < 0) throw py::error_already_set();
    std::string out;
    if (r == 0 || !write_captured(captured, &out)) return py::none();
    return py::str(out);
}

// json calls this for values it has no form for, and encodes what it returns in turn. For anything
// but a message the base method raises its TypeError.
py::object encoder_default(py::object self, py::object o) {
    if (py::isinstance(o, Message.get())) return json_format.get().attr("MessageToDict")(o);
    return json.get().attr("JSONEncoder").attr("default")(self, o);
}

}  // namespace

// wire comes first because json.get() below reads a collaborator that it binds.
PYBIND11_MODULE(json_encoder, m) {
    kv::wire(m);
    m.doc() = "JSON encoder that renders protobuf messages.";
    build_schema(py::module_::import("kavrel.proto.kavrel.v1.main_pb2"));

    kv::Class(m, "JsonEncoder", {json.get().attr("JSONEncoder")})
        .def("default", "self, o", encoder_default)
        .finish();
    m.def("_encode_record", encode_record,
          "The record's JSON text as json.dumps(record, cls=JsonEncoder) writes it, when the record holds only "
          "texts, None and wire-schema messages; None otherwise.");
    // Hands out the address of a namespace-level constant, which stays valid as long as the module
    // is loaded.
    kv::offer(m, "_record_writer", &record_writer);
}
