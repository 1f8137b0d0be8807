// The one decoder of the kit: space messages to gymnasium spaces, DataType
// messages to values, raw NumpyArray messages to read-only array views and
// JSON text to values.
#include "codec.hpp"

#include <cstring>

namespace {

using codec::get;

struct Names {
    PyObject* DeserializerDataType = codec::intern("DeserializerDataType");
    PyObject* DeserializerGymSpace = codec::intern("DeserializerGymSpace");
    PyObject* Deserializer = codec::intern("Deserializer");
    PyObject* NumpyArray = codec::intern("NumpyArray");
    PyObject* Stringified = codec::intern("Stringified");
    PyObject* deserialize = codec::intern("deserialize");
    PyObject* deserialize_ndarray = codec::intern("deserialize_ndarray");
    PyObject* deserialize_stringified = codec::intern("deserialize_stringified");
};

const Names& names() {
    static const Names* n = new Names();  // leaked on purpose
    return *n;
}

py::object call_on(py::handle mod, PyObject* cls_name, PyObject* op, PyObject* data) {
    py::object cls = get(mod.ptr(), cls_name);
    return codec::call_method1(cls.ptr(), op, data);
}

py::object route(py::handle mod, PyObject* data) {
    const Names& n = names();
    py::object proto = get(mod.ptr(), codec::names().proto);
    py::object data_type = get(proto.ptr(), codec::names().DataType);
    // The everyday case: the class text of DataType itself names no space.
    if (Py_TYPE(data) == reinterpret_cast<PyTypeObject*>(data_type.ptr()))
        return call_on(mod, n.DeserializerDataType, n.deserialize, data);
    std::string text = kv::type_text(data);
    if (text.find("Space") != std::string::npos) return call_on(mod, n.DeserializerGymSpace, n.deserialize, data);
    if (codec::is_instance(data, get(proto.ptr(), n.NumpyArray).ptr()))
        return call_on(mod, n.Deserializer, n.deserialize_ndarray, data);
    if (codec::is_instance(data, get(proto.ptr(), n.Stringified).ptr()))
        return call_on(mod, n.Deserializer, n.deserialize_stringified, data);
    if (codec::is_instance(data, data_type.ptr())) return call_on(mod, n.DeserializerDataType, n.deserialize, data);
    kv::raise(PyExc_ValueError, "[Deserializer] Unsupported Type: " + text);
}

// A view over the first element-count elements of the message's bytes; bytes
// beyond them are ignored, too few fail in the reshape.
py::object deserialize_ndarray(py::handle mod, PyObject* msg) {
    const codec::Names& n = codec::names();
    py::object values = get(msg, n.values);
    py::object shape = codec::checked_shape(get(msg, n.shape).ptr());
    py::object dtype_text = get(msg, n.dtype);
    py::object np = get(mod.ptr(), n.np);
    py::object dtype = codec::call1(get(np.ptr(), n.dtype).ptr(), dtype_text.ptr());
    long long itemsize = PyLong_AsLongLong(get(dtype.ptr(), n.itemsize).ptr());
    if (itemsize == -1 && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t length = PyBytes_Size(values.ptr());
    if (length < 0) throw py::error_already_set();
    py::object frombuffer = get(np.ptr(), n.frombuffer);
    if (itemsize == 0) return frombuffer(values, dtype);  // NumPy's own refusal
    if (length % itemsize != 0) kv::raise(PyExc_ValueError, "buffer size must be a multiple of element size");
    // Element count, saturating: a count beyond the bytes takes the reshape's error.
    long long count = 1;
    bool enough = true;
    for (py::handle d : shape) {
        long long dim = d.cast<long long>();
        if (dim != 0 && count > (length / itemsize) / dim) enough = false;
        count = enough ? count * dim : count;
        if (dim == 0) {
            count = 0;
            enough = true;
            break;
        }
    }
    if (!enough) return frombuffer(values, dtype).attr("reshape")(shape);
    return frombuffer(values, dtype, "count"_a = count).attr("reshape")(shape);
}

}  // namespace

PYBIND11_MODULE(deserializer, m) {
    m.attr("json") = py::module_::import("json");
    py::object proto = py::module_::import("kavrel.proto.kavrel.v1.main_pb2");
    m.attr("proto") = proto;
    m.attr("np") = py::module_::import("numpy");
    m.attr("DeserializerDataType") = py::module_::import("kavrel.utils.valuereader").attr("DeserializerDataType");
    m.attr("DeserializerGymSpace") = py::module_::import("kavrel.utils.spacereader").attr("DeserializerGymSpace");
    py::object mod = m;

    kv::Class(m, "Deserializer")
        .def_static("deserialize", "data", [mod](py::object data) { return route(mod, data.ptr()); })
        .def_static("deserialize_ndarray", "msg",
                    [mod](py::object msg) { return deserialize_ndarray(mod, msg.ptr()); })
        .annotate(py::dict("msg"_a = proto.attr("NumpyArray"), "return"_a = m.attr("np").attr("ndarray")))
        .def_static("deserialize_stringified", "msg",
                    [mod](py::object msg) { return mod.attr("json").attr("loads")(msg.attr("value")); })
        .annotate(py::dict("msg"_a = proto.attr("Stringified")))
        .finish();
}
