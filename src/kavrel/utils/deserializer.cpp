// The one decoder of the kit: space messages to gymnasium spaces, DataType
// messages to values, raw NumpyArray messages to read-only array views and
// JSON text to values.
#include "codec.hpp"

#include <cstring>

using namespace pybind11::literals;

namespace {

using codec::get;

struct Names {
    PyObject* NumpyArray = codec::intern("NumpyArray");
    PyObject* Stringified = codec::intern("Stringified");
    PyObject* deserialize = codec::intern("deserialize");
    PyObject* deserialize_ndarray = codec::intern("deserialize_ndarray");
    PyObject* deserialize_stringified = codec::intern("deserialize_stringified");
};

// The module's collaborators (tests may replace them). The value reader is
// called directly while `DeserializerDataType` and `proto` are the originals.
kv::OldCollaborator g_value_reader, g_space_reader, g_self, g_json, g_np, g_proto;
py::object (*g_deserialize_value)(PyObject*) = nullptr;
PyTypeObject* g_data_type = nullptr;  // proto.DataType as bound at load

py::object call_on(const kv::OldCollaborator& cls, PyObject* op, PyObject* data) {
    return codec::call_method1(cls.get().ptr(), op, data);
}

py::object deserialize_any(PyObject* data) {
    const Names& n = kv::names<Names>();
    // The everyday case: the class text of DataType itself names no space.
    if (Py_TYPE(data) == g_data_type && g_proto.original()) {
        if (g_value_reader.original()) return g_deserialize_value(data);
        return call_on(g_value_reader, n.deserialize, data);
    }
    py::object proto = g_proto.get();
    py::object data_type = get(proto.ptr(), codec::names().DataType);
    if (Py_TYPE(data) == reinterpret_cast<PyTypeObject*>(data_type.ptr()))
        return call_on(g_value_reader, n.deserialize, data);
    std::string text = kv::type_text(data);
    if (text.find("Space") != std::string::npos) return call_on(g_space_reader, n.deserialize, data);
    if (codec::is_instance(data, get(proto.ptr(), n.NumpyArray).ptr()))
        return call_on(g_self, n.deserialize_ndarray, data);
    if (codec::is_instance(data, get(proto.ptr(), n.Stringified).ptr()))
        return call_on(g_self, n.deserialize_stringified, data);
    if (codec::is_instance(data, data_type.ptr())) return call_on(g_value_reader, n.deserialize, data);
    kv::raise(PyExc_ValueError, "[Deserializer] Unsupported Type: " + text);
}

py::object deserialize(PyObject* const* args) {
    return deserialize_any(args[0]);
}

// A view over the first element-count elements of the message's bytes; bytes
// beyond them are ignored, too few fail in the reshape.
py::object deserialize_ndarray(PyObject* const* args) {
    PyObject* msg = args[0];
    const codec::Names& n = codec::names();
    py::object values = get(msg, n.values);
    py::object shape = codec::checked_shape(get(msg, n.shape).ptr());
    py::object np = g_np.get();
    py::object dtype = codec::dtype_for(np.ptr(), get(msg, n.dtype).ptr());
    long long itemsize = PyLong_AsLongLong(get(dtype.ptr(), n.itemsize).ptr());
    if (itemsize == -1 && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t length = PyBytes_Size(values.ptr());
    if (length < 0) throw py::error_already_set();
    py::object frombuffer = get(np.ptr(), n.frombuffer);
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

py::object deserialize_stringified(PyObject* const* args) {
    return g_json.get().attr("loads")(get(args[0], codec::names().value));
}

}  // namespace

PYBIND11_MODULE(deserializer, m) {
    m.attr("json") = py::module_::import("json");
    py::object proto = py::module_::import("kavrel.proto.kavrel.v1.main_pb2");
    m.attr("proto") = proto;
    m.attr("np") = py::module_::import("numpy");
    py::object valuereader = py::module_::import("kavrel.utils.valuereader");
    m.attr("DeserializerDataType") = valuereader.attr("DeserializerDataType");
    m.attr("DeserializerGymSpace") = py::module_::import("kavrel.utils.spacereader").attr("DeserializerGymSpace");
    g_value_reader = kv::OldCollaborator(m, "DeserializerDataType");
    g_space_reader = kv::OldCollaborator(m, "DeserializerGymSpace");
    g_json = kv::OldCollaborator(m, "json");
    g_np = kv::OldCollaborator(m, "np");
    g_proto = kv::OldCollaborator(m, "proto");
    g_deserialize_value = kv::offered<py::object(PyObject*)>(valuereader, "_c_deserialize");
    g_data_type = reinterpret_cast<PyTypeObject*>(py::object(proto.attr("DataType")).release().ptr());  // kept for good

    kv::Class(m, "Deserializer")
        .def_fast<deserialize>("deserialize", "data", kv::Kind::Static)
        .def_fast<deserialize_ndarray>("deserialize_ndarray", "msg", kv::Kind::Static)
        .annotate(py::dict("msg"_a = proto.attr("NumpyArray"), "return"_a = m.attr("np").attr("ndarray")))
        .def_fast<deserialize_stringified>("deserialize_stringified", "msg", kv::Kind::Static)
        .annotate(py::dict("msg"_a = proto.attr("Stringified")))
        .finish();
    g_self = kv::OldCollaborator(m, "Deserializer");
    kv::offer(m, "_c_deserialize", &deserialize_any);
}
