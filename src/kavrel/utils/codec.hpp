// Small helpers shared by the wire codec modules: raw C API attribute access
// with interned names, array bytes and dtype texts. They sit on the path of
// every environment step, so they avoid pybind11's conveniences where those
// cost a lookup or a temporary.
#pragma once

#include "kv.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace codec {

inline PyObject* intern(const char* s) {
    return PyUnicode_InternFromString(s);
}

// Attribute and member names, interned once for the process's life.
struct Names {
    PyObject* DataType = intern("DataType");
    PyObject* bool_ = intern("bool");
    PyObject* int32 = intern("int32");
    PyObject* int64 = intern("int64");
    PyObject* float_ = intern("float");
    PyObject* float64 = intern("float64");
    PyObject* double_ = intern("double");
    PyObject* string = intern("string");
    PyObject* tuple = intern("tuple");
    PyObject* array = intern("array");
    PyObject* map = intern("map");
    PyObject* none = intern("none");
    PyObject* kind = intern("kind");
    PyObject* values = intern("values");
    PyObject* value = intern("value");
    PyObject* shape = intern("shape");
    PyObject* dtype = intern("dtype");
    PyObject* add = intern("add");
    PyObject* extend = intern("extend");
    PyObject* items = intern("items");
    PyObject* reshape = intern("reshape");
    PyObject* itemsize = intern("itemsize");
    PyObject* frombuffer = intern("frombuffer");
    PyObject* ndarray = intern("ndarray");
    PyObject* hasobject = intern("hasobject");
    PyObject* isbuiltin = intern("isbuiltin");
    PyObject* tobytes = intern("tobytes");
    PyObject* SetInParent = intern("SetInParent");
    PyObject* WhichOneof = intern("WhichOneof");
};

inline const Names& names() {
    return kv::names<Names>();
}

// The attributes of a gymnasium EnvSpec that the wire carries, in its order.
inline constexpr const char* envspec_fields[] = {"id",
                                                 "entry_point",
                                                 "reward_threshold",
                                                 "nondeterministic",
                                                 "max_episode_steps",
                                                 "order_enforce",
                                                 "autoreset",
                                                 "disable_env_checker",
                                                 "apply_api_compatibility",
                                                 "kwargs"};

inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

inline py::object borrow(PyObject* o) {
    return py::reinterpret_borrow<py::object>(o);
}

inline py::object get(PyObject* o, PyObject* name) {
    return steal(PyObject_GetAttr(o, name));
}

inline void set(PyObject* o, PyObject* name, PyObject* value) {
    if (PyObject_SetAttr(o, name, value) < 0) throw py::error_already_set();
}

inline py::object call0(PyObject* callable) {
    return steal(PyObject_CallNoArgs(callable));
}

inline py::object call1(PyObject* callable, PyObject* arg) {
    return steal(PyObject_CallOneArg(callable, arg));
}

inline py::object call_method1(PyObject* o, PyObject* name, PyObject* arg) {
    return steal(PyObject_CallMethodOneArg(o, name, arg));
}

inline py::object call_method0(PyObject* o, PyObject* name) {
    return steal(PyObject_CallMethodNoArgs(o, name));
}

inline bool is_instance(PyObject* o, PyObject* cls) {
    int r = PyObject_IsInstance(o, cls);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Nesting levels the codec follows before it refuses a value or a space: far
// more than protobuf parses from the wire (100 message levels, two per level
// here), few enough that the C++ recursion stays far from the stack's end
// whatever the interpreter's recursion limit.
constexpr int max_depth = 200;

// One nesting level of an encoding or decoding, counted in `level`.
class Depth {
public:
    Depth(int& level, const char* codec) : level_(level) {
        if (level_ >= max_depth)
            kv::raise(PyExc_ValueError, std::string(codec) + " Nesting deeper than " + std::to_string(max_depth) +
                                            " levels");
        ++level_;
    }
    ~Depth() { --level_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

private:
    int& level_;
};

// The array's elements in row-major order, copied once. A C-contiguous plain
// ndarray is copied straight from its buffer; anything else (views with
// strides, subclasses, element types without a buffer form) goes through
// NumPy's own tobytes.
inline py::object array_bytes(PyObject* arr, bool plain_ndarray) {
    if (plain_ndarray) {
        Py_buffer view;
        if (PyObject_GetBuffer(arr, &view, PyBUF_C_CONTIGUOUS) == 0) {
            PyObject* b = PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len);
            PyBuffer_Release(&view);
            return steal(b);
        }
        PyErr_Clear();
    }
    return call_method0(arr, names().tobytes);
}

// str(dtype) takes microseconds in NumPy; the texts of NumPy's built-in
// dtypes (immutable, few) are kept, each with a reference to its dtype so
// that the address stays valid.
inline py::object dtype_text(PyObject* dtype) {
    struct Entry {
        PyObject* dtype;
        PyObject* text;
    };
    static std::vector<Entry>* cache = new std::vector<Entry>();  // leaked on purpose
    for (const Entry& e : *cache)
        if (e.dtype == dtype) return borrow(e.text);
    py::object text = steal(PyObject_Str(dtype));
    if (cache->size() < 64) {
        py::object builtin = get(dtype, names().isbuiltin);
        if (PyLong_Check(builtin.ptr()) && PyLong_AsLong(builtin.ptr()) == 1) {
            Py_INCREF(dtype);
            cache->push_back({dtype, py::object(text).release().ptr()});
        }
    }
    return text;
}

// The dtype a received text names, for reading bytes: texts seen before are
// kept with their dtype (NumPy parses a text in microseconds). An item size
// of zero or less (a size beyond the C int, e.g. "U2147483647") would make a
// corrupt array: refused.
inline py::object dtype_for(PyObject* np, PyObject* text) {
    struct Entry {
        std::string text;
        PyObject* dtype;
    };
    static std::vector<Entry>* cache = new std::vector<Entry>();  // leaked on purpose
    Py_ssize_t size = 0;
    const char* t = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (t) {
        for (const Entry& e : *cache)
            if (e.text.size() == static_cast<size_t>(size) && std::memcmp(e.text.data(), t, size) == 0)
                return borrow(e.dtype);
    } else {
        PyErr_Clear();
    }
    py::object dtype = call1(get(np, names().dtype).ptr(), text);
    long long itemsize = PyLong_AsLongLong(get(dtype.ptr(), names().itemsize).ptr());
    if (itemsize == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (itemsize <= 0)
        kv::raise(PyExc_ValueError, "[Deserializer] Unsupported dtype: " + std::string(py::str(text)) +
                                        " (item size " + std::to_string(itemsize) + ")");
    if (t && cache->size() < 64 && size < 64) cache->push_back({std::string(t, size), dtype.inc_ref().ptr()});
    return dtype;
}

// Element types whose bytes are object pointers mean nothing in another process.
inline void refuse_pointer_dtype(PyObject* arr, PyObject* dtype) {
    py::object has = get(dtype, names().hasobject);
    if (PyObject_IsTrue(has.ptr()))
        kv::raise(PyExc_ValueError, "[Serializer] Unsupported Type: " + kv::type_text(arr) + " of dtype " +
                                        std::string(py::str(dtype)));
}

// A received shape as a tuple; a negative dimension would let NumPy infer it
// from the byte count, so it is refused.
inline py::object checked_shape(PyObject* repeated) {
    // Slicing a repeated field is much cheaper than iterating it.
    py::object dims = steal(PySequence_GetSlice(repeated, 0, PY_SSIZE_T_MAX));
    py::object shape = steal(PySequence_Tuple(dims.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(shape.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* d = PyTuple_GET_ITEM(shape.ptr(), i);
        long long v = PyLong_AsLongLong(d);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (v < 0)
            kv::raise(PyExc_ValueError,
                      "negative dimensions are not allowed in an array shape: " + std::string(py::repr(shape)));
    }
    return shape;
}

}  // namespace codec
