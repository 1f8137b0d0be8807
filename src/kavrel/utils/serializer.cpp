// The one encoder of the kit: routes spaces and scenarios to the space writer,
// environment specs to the spec writer and everything else to the value
// writer, by the text of the value's class; also arrays as raw NumpyArray
// messages and values as JSON text.
#include "codec.hpp"

#include <cstring>

namespace {

using codec::get;

struct Names {
    PyObject* SerializerDataType = codec::intern("SerializerDataType");
    PyObject* SerializerGymSpace = codec::intern("SerializerGymSpace");
    PyObject* SerializerGymEnv = codec::intern("SerializerGymEnv");
    PyObject* serialize = codec::intern("serialize");
};

const Names& names() {
    static const Names* n = new Names();  // leaked on purpose
    return *n;
}

py::object route(py::handle mod, PyObject* data) {
    const Names& n = names();
    PyObject* codec_name = n.SerializerDataType;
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
    if (std::strstr(t, "gymnasium.spaces") || std::strstr(t, "Scenario"))
        codec_name = n.SerializerGymSpace;
    else if (std::strstr(t, "gymnasium.envs.registration.EnvSpec"))
        codec_name = n.SerializerGymEnv;
    py::object cls = get(mod.ptr(), codec_name);
    return codec::call_method1(cls.ptr(), n.serialize, data);
}

}  // namespace

PYBIND11_MODULE(serializer, m) {
    m.attr("json") = py::module_::import("json");
    m.attr("np") = py::module_::import("numpy");
    py::object proto = py::module_::import("kavrel.proto.kavrel.v1.main_pb2");
    m.attr("proto") = proto;
    m.attr("SerializerDataType") = py::module_::import("kavrel.utils.valuewriter").attr("SerializerDataType");
    m.attr("SerializerGymEnv") = py::module_::import("kavrel.utils.envspecwriter").attr("SerializerGymEnv");
    m.attr("SerializerGymSpace") = py::module_::import("kavrel.utils.spacewriter").attr("SerializerGymSpace");
    py::object mod = m;

    kv::Class(m, "Serializer")
        .def_static("serialize", "data", [mod](py::object data) { return route(mod, data.ptr()); })
        .def_static("serialize_helper", "data", [mod](py::object data) { return route(mod, data.ptr()); })
        .def_static("serialize_stringify", "data",
                    [mod](py::object data) {
                        py::object text = mod.attr("json").attr("dumps")(data);
                        return mod.attr("proto").attr("Stringified")("value"_a = text);
                    })
        .def_static("serialize_ndarray", "arr",
                    [mod](py::object arr) {
                        const codec::Names& n = codec::names();
                        py::object dtype = get(arr.ptr(), n.dtype);
                        codec::refuse_pointer_dtype(arr.ptr(), dtype.ptr());
                        py::object shape = get(arr.ptr(), n.shape);
                        py::object ndarray = get(get(mod.ptr(), n.np).ptr(), n.ndarray);
                        bool plain = Py_TYPE(arr.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr());
                        py::object values = codec::array_bytes(arr.ptr(), plain);
                        return mod.attr("proto").attr("NumpyArray")("dtype"_a = codec::dtype_text(dtype.ptr()),
                                                                    "shape"_a = shape, "values"_a = values);
                    })
        .annotate(py::dict("arr"_a = m.attr("np").attr("ndarray"), "return"_a = proto.attr("NumpyArray")))
        .finish();
}
