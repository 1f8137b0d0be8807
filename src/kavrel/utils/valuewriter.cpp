// Value encoder: truth values, numbers, text, tuples, lists, dictionaries,
// NumPy arrays and scalars, and None to the wire's recursive DataType message.
// Nested values are written straight into the message being built (no
// intermediate messages to copy), and an array travels as one bytes field.
// Nesting deeper than the codec's limit is refused.
#include "codec.hpp"

#include <climits>
#include <cstring>
#include <string>

namespace {

using codec::borrow;
using codec::call0;
using codec::get;
using codec::names;
using codec::set;

// The module's collaborators `proto` and `np` (tests may replace them), and
// the schema's DataType and NumPy's classes as bound at load, used while
// their owner is the original.
kv::Collaborator proto{"proto", "kavrel.proto.kavrel.v1", "main_pb2"};
kv::Collaborator np{"np", "numpy", kv::whole};
kv::Part DataType{proto, "DataType"};
kv::Part ndarray{np, "ndarray"};
kv::Part int32{np, "int32"};
kv::Part int64{np, "int64"};
kv::Part float64{np, "float64"};

// NumPy's classes the encoders test values against, in this order: those
// bound at load while `np` is the original, else the current module's.
enum NpClass { np_ndarray, np_int32, np_int64, np_float64 };

void load_np_classes(py::object& np_module, py::object (&classes)[4]) {
    const codec::Names& n = names();
    np_module = np.get();
    const kv::Part* parts[] = {&ndarray, &int32, &int64, &float64};
    PyObject* attrs[] = {n.ndarray, n.int32, n.int64, n.float64};
    bool original = np.original();
    for (int i = 0; i < 4; ++i) classes[i] = original ? borrow(parts[i]->ptr()) : get(np_module.ptr(), attrs[i]);
}

// One encoding: NumPy's classes are looked up only when a value needs them.
class Encoder {
public:
    py::object new_message() {
        if (proto.original()) return call0(DataType.ptr());
        return call0(get(proto.get().ptr(), names().DataType).ptr());
    }

    void fill(PyObject* t, PyObject* data) {
        const codec::Names& n = names();
        // Exact built-in kinds first: none of NumPy's rules can hold for them.
        if (PyFloat_CheckExact(data)) return set(t, n.float_, data);
        if (PyBool_Check(data)) return set(t, n.bool_, data);
        if (PyLong_Check(data)) {
            // Beyond 32 bits an integer goes as int64 (protobuf refuses beyond 64).
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(data, &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            bool fits = !overflow && v >= INT32_MIN && v <= INT32_MAX;
            return set(t, fits ? n.int32 : n.int64, data);
        }
        if (PyUnicode_CheckExact(data)) return set(t, n.string, data);
        if (PyDict_CheckExact(data)) return fill_map(t, data);
        if (PyTuple_CheckExact(data)) return fill_tuple(t, data);
        if (data == Py_None) return mark(t, n.none);
        if (PyList_CheckExact(data)) return fill_array(t, data);

        load_np();
        if (Py_TYPE(data) == reinterpret_cast<PyTypeObject*>(np_classes_[np_ndarray].ptr()))
            return fill_array(t, data);
        if (codec::is_instance(data, np_classes_[np_int32].ptr())) return set(t, n.int32, data);
        if (codec::is_instance(data, np_classes_[np_int64].ptr())) return set(t, n.int64, data);
        // float64 scalars are floats too: this test comes first.
        if (codec::is_instance(data, np_classes_[np_float64].ptr())) return set(t, n.double_, data);
        if (PyFloat_Check(data)) return set(t, n.float_, data);
        if (PyUnicode_Check(data)) return set(t, n.string, data);
        if (PyTuple_Check(data)) return fill_tuple(t, data);
        if (codec::is_instance(data, np_classes_[np_ndarray].ptr())) return fill_array(t, data);
        if (PyList_Check(data)) return fill_array(t, data);
        if (PyDict_Check(data)) return fill_map(t, data);
        kv::raise(PyExc_ValueError, "[Serializer] Unsupported Type: " + kv::type_text(data));
    }

    void fill_array(PyObject* t, PyObject* data) {
        const codec::Names& n = names();
        load_np();
        py::object arr = borrow(data);
        if (!codec::is_instance(data, np_classes_[np_ndarray].ptr()))
            arr = codec::call1(get(np_.ptr(), n.array).ptr(), data);
        py::object dtype = get(arr.ptr(), n.dtype);
        codec::refuse_pointer_dtype(arr.ptr(), dtype.ptr());
        bool plain = Py_TYPE(arr.ptr()) == reinterpret_cast<PyTypeObject*>(np_classes_[np_ndarray].ptr());
        py::object bytes = codec::array_bytes(arr.ptr(), plain);
        py::object shape = get(arr.ptr(), n.shape);
        py::object sub = get(t, n.array);
        set(sub.ptr(), n.values, bytes.ptr());
        codec::call_method1(get(sub.ptr(), n.shape).ptr(), n.extend, shape.ptr());
        set(sub.ptr(), n.dtype, codec::dtype_text(dtype.ptr()).ptr());
    }

private:
    void load_np() {
        if (!np_) load_np_classes(np_, np_classes_);
    }

    // Sets an empty message member: it counts as set all the same.
    static void mark(PyObject* t, PyObject* member) {
        codec::call_method0(get(t, member).ptr(), names().SetInParent);
    }

    void fill_tuple(PyObject* t, PyObject* data) {
        codec::Depth depth(level_, "[Serializer]");
        Py_ssize_t size = PyTuple_GET_SIZE(data);
        if (size == 0) return mark(t, names().tuple);
        py::object values = get(get(t, names().tuple).ptr(), names().values);
        py::object add = get(values.ptr(), names().add);
        for (Py_ssize_t i = 0; i < size; ++i) {
            py::object child = call0(add.ptr());
            fill(child.ptr(), PyTuple_GET_ITEM(data, i));
        }
    }

    void fill_map(PyObject* t, PyObject* data) {
        codec::Depth depth(level_, "[Serializer]");
        if (PyDict_GET_SIZE(data) == 0) return mark(t, names().map);
        py::object values = get(get(t, names().map).ptr(), names().values);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(data, &pos, &k, &v)) {
            py::object key = borrow(k), value = borrow(v);
            if (!PyUnicode_Check(k))
                kv::raise(PyExc_ValueError, "[Serializer] Unsupported key: " + std::string(py::repr(key)) + " of " +
                                                kv::type_text(k) + " (the keys of a dict must be texts)");
            py::object child = codec::steal(PyObject_GetItem(values.ptr(), key.ptr()));
            fill(child.ptr(), value.ptr());
        }
    }

    int level_ = 0;
    py::object np_, np_classes_[4];
};

// Dictionaries and tuples written as DataType wire bytes, which protobuf
// parses in one call instead of one call per member. Only values made of the
// exact built-in kinds, plain ndarrays and NumPy int32/int64/float64 scalars,
// nested at most `max_levels` deep (protobuf parses 100 message levels), take
// this way; for anything else `write` returns false and the caller encodes
// member by member, which raises every error as before.
class WireWriter {
public:
    static constexpr int max_levels = 30;  // a map level is three message levels

    bool write(PyObject* x) { return value(x, 0); }
    const std::string& bytes() const { return out_; }

private:
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    // A length-delimited field whose length is known once its body is
    // written: five bytes are kept and filled with a padded varint.
    size_t open(uint8_t tag) {
        out_.push_back(static_cast<char>(tag));
        out_.append(5, '\0');
        return out_.size();
    }
    void close(size_t start) {
        uint32_t len = static_cast<uint32_t>(out_.size() - start);
        char* p = &out_[start - 5];
        for (int i = 0; i < 4; ++i, len >>= 7) p[i] = static_cast<char>((len & 0x7f) | 0x80);
        p[4] = static_cast<char>(len);
    }
    void text(uint8_t tag, const char* s, Py_ssize_t n) {
        out_.push_back(static_cast<char>(tag));
        varint(static_cast<uint64_t>(n));
        out_.append(s, static_cast<size_t>(n));
    }
    template <class T>
    void fixed(uint8_t tag, T v) {
        out_.push_back(static_cast<char>(tag));
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));  // little-endian host
        out_.append(b, sizeof(T));
    }
    // A Python int goes as int32 when it fits, as the encoder writes it; a
    // NumPy integer keeps its own width (`tag`), as it does alone.
    bool integer(PyObject* x, char tag = 0) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;  // protobuf's own range error
        if (!tag) tag = v >= INT32_MIN && v <= INT32_MAX ? 0x10 : 0x18;
        out_.push_back(tag);
        varint(static_cast<uint64_t>(v));
        return true;
    }

    bool value(PyObject* x, int level) {
        if (PyFloat_CheckExact(x)) {
            fixed(0x25, static_cast<float>(PyFloat_AS_DOUBLE(x)));
            return true;
        }
        if (PyBool_Check(x)) {
            out_.push_back(0x08);
            out_.push_back(x == Py_True ? 1 : 0);
            return true;
        }
        if (PyLong_CheckExact(x)) return integer(x);
        if (PyUnicode_CheckExact(x)) {
            Py_ssize_t n = 0;
            const char* s = PyUnicode_AsUTF8AndSize(x, &n);
            if (!s) {
                PyErr_Clear();  // e.g. lone surrogates: protobuf's own error
                return false;
            }
            text(0x32, s, n);
            return true;
        }
        if (x == Py_None) {
            out_.push_back(0x52);
            out_.push_back(0);
            return true;
        }
        if (level >= max_levels) return false;
        if (PyDict_CheckExact(x)) {
            size_t map = open(0x4a);
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(x, &pos, &k, &v)) {
                if (!PyUnicode_CheckExact(k)) return false;
                Py_ssize_t n = 0;
                const char* s = PyUnicode_AsUTF8AndSize(k, &n);
                if (!s) {
                    PyErr_Clear();
                    return false;
                }
                py::object hold = codec::borrow(v);  // the value may outlive a mutation of the dict
                size_t entry = open(0x0a);
                text(0x0a, s, n);
                size_t member = open(0x12);
                if (!value(v, level + 1)) return false;
                close(member);
                close(entry);
            }
            close(map);
            return true;
        }
        if (PyTuple_CheckExact(x)) {
            size_t tuple = open(0x3a);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(x); ++i) {
                size_t member = open(0x0a);
                if (!value(PyTuple_GET_ITEM(x, i), level + 1)) return false;
                close(member);
            }
            close(tuple);
            return true;
        }
        load_np();
        PyTypeObject* t = Py_TYPE(x);
        if (t == np_types_[np_ndarray]) return array(x);
        if (t == np_types_[np_int32]) return integer(x, 0x10);
        if (t == np_types_[np_int64]) return integer(x, 0x18);
        if (t == np_types_[np_float64]) {
            fixed(0x29, PyFloat_AsDouble(x));
            return true;
        }
        if (PyList_CheckExact(x)) {
            py::object arr = codec::call1(get(np_.ptr(), names().array).ptr(), x);
            return Py_TYPE(arr.ptr()) == np_types_[np_ndarray] && array(arr.ptr());
        }
        return false;
    }

    bool array(PyObject* arr) {
        const codec::Names& n = names();
        py::object dtype = get(arr, n.dtype);
        if (PyObject_IsTrue(get(dtype.ptr(), n.hasobject).ptr())) return false;  // refused by the other way
        Py_buffer view;
        if (PyObject_GetBuffer(arr, &view, PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            return false;
        }
        size_t body = open(0x42);
        out_.push_back(0x0a);
        varint(static_cast<uint64_t>(view.len));
        out_.append(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
        PyBuffer_Release(&view);
        py::object shape = get(arr, n.shape);
        if (PyTuple_GET_SIZE(shape.ptr()) > 0) {
            size_t dims = open(0x12);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i)
                varint(static_cast<uint64_t>(PyLong_AsLongLong(PyTuple_GET_ITEM(shape.ptr(), i))));
            close(dims);
        }
        py::object text_obj = codec::dtype_text(dtype.ptr());
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(text_obj.ptr(), &len);
        if (!s) throw py::error_already_set();
        text(0x1a, s, len);
        close(body);
        return true;
    }

    void load_np() {
        if (np_) return;
        load_np_classes(np_, keep_);
        for (int i = 0; i < 4; ++i)
            np_types_[i] = PyType_Check(keep_[i].ptr()) ? reinterpret_cast<PyTypeObject*>(keep_[i].ptr()) : nullptr;
    }

    std::string out_;
    py::object np_, keep_[4];
    PyTypeObject* np_types_[4] = {};
};

// Dictionaries and tuples through the wire bytes when they can take that way.
bool wire_fill(PyObject* target, PyObject* data) {
    if (!PyDict_CheckExact(data) && !PyTuple_CheckExact(data)) return false;
    WireWriter w;
    if (!w.write(data)) return false;
    static PyObject* const merge = kv::interned("MergeFromString");
    py::object bytes = codec::steal(PyBytes_FromStringAndSize(w.bytes().data(), w.bytes().size()));
    codec::call_method1(target, merge, bytes.ptr());
    return true;
}

// Entry points the serializer calls directly while this module's class is
// the original: a new message, and a value written into a given one.
py::object serialize_value(PyObject* data) {
    Encoder enc;
    py::object msg = enc.new_message();
    if (!wire_fill(msg.ptr(), data)) enc.fill(msg.ptr(), data);
    return msg;
}

void fill_value(PyObject* target, PyObject* data) {
    if (!wire_fill(target, data)) Encoder().fill(target, data);
}

py::object serialize(PyObject* const* args) {
    return serialize_value(args[0]);
}

py::object serialize_array(PyObject* const* args) {
    Encoder enc;
    py::object msg = enc.new_message();
    enc.fill_array(msg.ptr(), args[0]);
    return msg;
}

}  // namespace

PYBIND11_MODULE(valuewriter, m) {
    kv::wire(m);
    kv::Class(m, "SerializerDataType")
        .def_fast<serialize>("serialize", "data", kv::Kind::Static)
        .def_fast<serialize_array>("serialize_array", "data", kv::Kind::Static)
        .finish();
    kv::offer(m, "_c_serialize", &serialize_value);
    kv::offer(m, "_c_fill", &fill_value);
}
