// The one encoder of the kit: routes spaces and scenarios to the space writer,
// environment specs to the spec writer and everything else to the value
// writer, by the text of the value's class; also arrays as raw NumpyArray
// messages and values as JSON text.
#include "codec.hpp"

#include <cstring>

using namespace pybind11::literals;

namespace {

// The module's collaborators (tests may replace them).
kv::Collaborator json{"json", "json", kv::whole};
kv::Collaborator np{"np", "numpy", kv::whole};
kv::Collaborator proto{"proto", "kavrel.proto.kavrel.v1", "main_pb2"};
// The value writer, called directly while it is the original class: a new
// message, and (taken at load) a value written into a given one.
kv::Collaborator<py::object(PyObject*)> SerializerDataType{"SerializerDataType", "kavrel.utils.valuewriter",
                                                           "SerializerDataType", "_c_serialize"};
using Fill = void(PyObject*, PyObject*);
Fill* fill_value = nullptr;
kv::Collaborator SerializerGymEnv{"SerializerGymEnv", "kavrel.utils.envspecwriter", "SerializerGymEnv"};
kv::Collaborator SerializerGymSpace{"SerializerGymSpace", "kavrel.utils.spacewriter", "SerializerGymSpace"};

PyObject* serialize_name() {
    static PyObject* const n = kv::interned("serialize");
    return n;
}

// The codec a value's class routes to, by the class's text; null for the
// value writer.
const kv::Collaborator<>* route(PyObject* data) {
    // Built-in kinds name no space, scenario or spec.
    if (PyFloat_CheckExact(data) || PyLong_CheckExact(data) || PyDict_CheckExact(data) || PyBool_Check(data) ||
        PyUnicode_CheckExact(data) || PyTuple_CheckExact(data) || PyList_CheckExact(data) || data == Py_None)
        return nullptr;
    // A static type's text is "<class '" + tp_name + "'>" (ndarray, NumPy
    // scalars, built-ins): its name is tested as it stands, without building
    // the text. Classes made at run time render module and qualified name.
    PyTypeObject* type = Py_TYPE(data);
    py::object text;
    const char* t = type->tp_name;
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        text = codec::steal(PyObject_Str(reinterpret_cast<PyObject*>(type)));
        t = PyUnicode_AsUTF8(text.ptr());
        if (!t) throw py::error_already_set();
    }
    if (std::strstr(t, "gymnasium.spaces") || std::strstr(t, "Scenario")) return &SerializerGymSpace;
    if (std::strstr(t, "gymnasium.envs.registration.EnvSpec")) return &SerializerGymEnv;
    return nullptr;
}

py::object serialize_any(PyObject* data) {
    const kv::Collaborator<>* codec = route(data);
    if (codec) {
        // A value of a space's module that is no space (a GraphInstance) has no
        // encoder: nothing encoded would reach the peer as an empty message.
        py::object msg = codec::call_method1(codec->get().ptr(), serialize_name(), data);
        if (msg.is_none())
            kv::raise(PyExc_ValueError,
                      "[Serializer] Unsupported Type: " + kv::type_text(data) + " (the wire does not carry it)");
        return msg;
    }
    if (SerializerDataType.original()) return SerializerDataType.fast()(data);
    return codec::call_method1(SerializerDataType.get().ptr(), serialize_name(), data);
}

// Writes the encoding of `data` into the DataType member `target` when the
// value writer would encode it and is the original; false (nothing written)
// otherwise, for the caller to go through `serialize_any`.
bool serialize_into(PyObject* target, PyObject* data) {
    if (route(data) || !SerializerDataType.original()) return false;
    fill_value(target, data);
    return true;
}

py::object serialize(PyObject* const* args) {
    return serialize_any(args[0]);
}

py::object serialize_stringify(PyObject* const* args) {
    py::object text = json.get().attr("dumps")(py::handle(args[0]));
    return proto.get().attr("Stringified")("value"_a = text);
}

py::object serialize_ndarray(PyObject* const* args) {
    PyObject* arr = args[0];
    const codec::Names& n = codec::names();
    py::object dtype = codec::get(arr, n.dtype);
    codec::refuse_pointer_dtype(arr, dtype.ptr());
    py::object shape = codec::get(arr, n.shape);
    py::object ndarray = codec::get(np.get().ptr(), n.ndarray);
    bool plain = Py_TYPE(arr) == reinterpret_cast<PyTypeObject*>(ndarray.ptr());
    py::object values = codec::array_bytes(arr, plain);
    return proto.get().attr("NumpyArray")("dtype"_a = codec::dtype_text(dtype.ptr()), "shape"_a = shape,
                                          "values"_a = values);
}

}  // namespace

PYBIND11_MODULE(serializer, m) {
    kv::wire(m);
    fill_value = kv::take<Fill>(py::module_::import("kavrel.utils.valuewriter"), "_c_fill");

    kv::Class(m, "Serializer")
        .def_fast<serialize>("serialize", "data", kv::Kind::Static)
        .def_fast<serialize>("serialize_helper", "data", kv::Kind::Static)
        .def_fast<serialize_stringify>("serialize_stringify", "data", kv::Kind::Static)
        .def_fast<serialize_ndarray>("serialize_ndarray", "arr", kv::Kind::Static)
        .annotate(py::dict("arr"_a = np.get().attr("ndarray"), "return"_a = proto.get().attr("NumpyArray")))
        .finish();
    kv::offer(m, "_c_serialize", &serialize_any);
    kv::offer(m, "_c_serialize_into", &serialize_into);
}
