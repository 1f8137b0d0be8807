// Value encoder: truth values, numbers, text, tuples, lists, dictionaries,
// NumPy arrays and scalars, and None to the wire's recursive DataType message.
// Nested values are written straight into the message being built (no
// intermediate messages to copy), and an array travels as one bytes field.
// Nesting deeper than the codec's limit is refused.
#include "codec.hpp"

#include <climits>

namespace {

using codec::borrow;
using codec::call0;
using codec::get;
using codec::names;
using codec::set;

// The module's collaborators `proto` and `np` (tests may replace them), and
// the schema's DataType as bound at load, used while `proto` is the original.
kv::Collaborator g_proto, g_np;
PyObject* g_data_type = nullptr;

// One encoding: NumPy's classes are looked up only when a value needs them.
class Encoder {
public:
    py::object new_message() {
        if (g_proto.original()) return call0(g_data_type);
        return call0(get(g_proto.get().ptr(), names().DataType).ptr());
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
        if (Py_TYPE(data) == reinterpret_cast<PyTypeObject*>(np_ndarray_.ptr())) return fill_array(t, data);
        if (codec::is_instance(data, np_int32_.ptr())) return set(t, n.int32, data);
        if (codec::is_instance(data, np_int64_.ptr())) return set(t, n.int64, data);
        // float64 scalars are floats too: this test comes first.
        if (codec::is_instance(data, np_float64_.ptr())) return set(t, n.double_, data);
        if (PyFloat_Check(data)) return set(t, n.float_, data);
        if (PyUnicode_Check(data)) return set(t, n.string, data);
        if (PyTuple_Check(data)) return fill_tuple(t, data);
        if (codec::is_instance(data, np_ndarray_.ptr())) return fill_array(t, data);
        if (PyList_Check(data)) return fill_array(t, data);
        if (PyDict_Check(data)) return fill_map(t, data);
        kv::raise(PyExc_ValueError, "[Serializer] Unsupported Type: " + kv::type_text(data));
    }

    void fill_array(PyObject* t, PyObject* data) {
        const codec::Names& n = names();
        load_np();
        py::object arr = borrow(data);
        if (!codec::is_instance(data, np_ndarray_.ptr())) arr = codec::call1(get(np_.ptr(), n.array).ptr(), data);
        py::object dtype = get(arr.ptr(), n.dtype);
        codec::refuse_pointer_dtype(arr.ptr(), dtype.ptr());
        bool plain = Py_TYPE(arr.ptr()) == reinterpret_cast<PyTypeObject*>(np_ndarray_.ptr());
        py::object bytes = codec::array_bytes(arr.ptr(), plain);
        py::object shape = get(arr.ptr(), n.shape);
        py::object sub = get(t, n.array);
        set(sub.ptr(), n.values, bytes.ptr());
        codec::call_method1(get(sub.ptr(), n.shape).ptr(), n.extend, shape.ptr());
        set(sub.ptr(), n.dtype, codec::dtype_text(dtype.ptr()).ptr());
    }

private:
    void load_np() {
        if (np_) return;
        const codec::Names& n = names();
        np_ = g_np.get();
        np_int32_ = get(np_.ptr(), n.int32);
        np_int64_ = get(np_.ptr(), n.int64);
        np_float64_ = get(np_.ptr(), n.float64);
        np_ndarray_ = get(np_.ptr(), n.ndarray);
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
            py::object child = codec::steal(PyObject_GetItem(values.ptr(), key.ptr()));
            fill(child.ptr(), value.ptr());
        }
    }

    int level_ = 0;
    py::object np_, np_int32_, np_int64_, np_float64_, np_ndarray_;
};

// Entry points the serializer calls directly while this module's class is
// the original: a new message, and a value written into a given one.
py::object serialize_value(PyObject* data) {
    Encoder enc;
    py::object msg = enc.new_message();
    enc.fill(msg.ptr(), data);
    return msg;
}

void fill_value(PyObject* target, PyObject* data) {
    Encoder().fill(target, data);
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
    py::object proto = py::module_::import("kavrel.proto.kavrel.v1.main_pb2");
    m.attr("proto") = proto;
    m.attr("np") = py::module_::import("numpy");
    g_proto = kv::Collaborator(m, "proto");
    g_np = kv::Collaborator(m, "np");
    g_data_type = py::object(proto.attr("DataType")).release().ptr();  // kept for the process's life

    kv::Class(m, "SerializerDataType")
        .def_fast<serialize>("serialize", "data", kv::Kind::Static)
        .def_fast<serialize_array>("serialize_array", "data", kv::Kind::Static)
        .finish();
    kv::offer(m, "_c_serialize", &serialize_value);
    kv::offer(m, "_c_fill", &fill_value);
}
