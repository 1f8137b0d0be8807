// Value encoder: truth values, numbers, text, tuples, lists, dictionaries,
// NumPy arrays and scalars, and None to the wire's recursive DataType message.
// Nested values are written straight into the message being built (no
// intermediate messages to copy), and an array travels as one bytes field.
#include "codec.hpp"

#include <climits>

namespace {

using codec::borrow;
using codec::call0;
using codec::get;
using codec::names;
using codec::set;

// One encoding: the module attributes `proto` and `np` are looked up at call
// time, once per call, and NumPy's classes only when a value needs them.
class Encoder {
public:
    explicit Encoder(py::handle mod) : mod_(mod) {}

    py::object new_message() {
        if (!proto_) proto_ = get(mod_.ptr(), names().proto);
        return call0(get(proto_.ptr(), names().DataType).ptr());
    }

    void fill(PyObject* t, PyObject* data) {
        const codec::Names& n = names();
        // Exact built-in kinds first: none of NumPy's rules can hold for them.
        if (PyBool_Check(data)) return set(t, n.bool_, data);
        if (PyLong_Check(data)) {
            // Beyond 32 bits an integer goes as int64 (protobuf refuses beyond 64).
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(data, &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            bool fits = !overflow && v >= INT32_MIN && v <= INT32_MAX;
            return set(t, fits ? n.int32 : n.int64, data);
        }
        if (PyFloat_CheckExact(data)) return set(t, n.float_, data);
        if (PyUnicode_CheckExact(data)) return set(t, n.string, data);
        if (PyTuple_CheckExact(data)) return fill_tuple(t, data);
        if (PyList_CheckExact(data)) return fill_array(t, data);
        if (PyDict_CheckExact(data)) return fill_map(t, data);
        if (data == Py_None) return mark(t, n.none);

        load_np();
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
        np_ = get(mod_.ptr(), n.np);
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
        codec::Depth depth(" while encoding a tuple");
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
        codec::Depth depth(" while encoding a dictionary");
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

    py::handle mod_;
    py::object proto_, np_, np_int32_, np_int64_, np_float64_, np_ndarray_;
};

}  // namespace

PYBIND11_MODULE(valuewriter, m) {
    m.attr("proto") = py::module_::import("kavrel.proto.kavrel.v1.main_pb2");
    m.attr("np") = py::module_::import("numpy");
    py::object mod = m;  // kept by the functions below; modules live for the process

    kv::Class(m, "SerializerDataType")
        .def_static("serialize", "data",
                    [mod](py::object data) {
                        Encoder enc(mod);
                        py::object msg = enc.new_message();
                        enc.fill(msg.ptr(), data.ptr());
                        return msg;
                    })
        .def_static("serialize_array", "data",
                    [mod](py::object data) {
                        Encoder enc(mod);
                        py::object msg = enc.new_message();
                        enc.fill_array(msg.ptr(), data.ptr());
                        return msg;
                    })
        .finish();
}
