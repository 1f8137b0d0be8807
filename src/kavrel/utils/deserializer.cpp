// The one decoder of the kit: space messages to gymnasium spaces, DataType
// messages to values, raw NumpyArray messages to read-only array views and
// JSON text to values.
#include "decoding.hpp"

#include <cstring>

using namespace pybind11::literals;

namespace {

using codec::get;

// The module's collaborators (tests may replace them). The value reader is
// called directly while `DeserializerDataType` and `proto` are the originals.
kv::Collaborator<py::object(PyObject*)> DeserializerDataType{"DeserializerDataType", "kavrel.utils.valuereader",
                                                             "DeserializerDataType", "_c_deserialize"};
kv::Collaborator DeserializerGymSpace{"DeserializerGymSpace", "kavrel.utils.spacereader", "DeserializerGymSpace"};
kv::Own Deserializer{"Deserializer"};

template <class C>
py::object call_on(const C& cls, const char* op, PyObject* data) {
    return cls.get().attr(op)(py::handle(data));
}

py::object deserialize_any(PyObject* data) {
    // The everyday case: the class text of DataType itself names no space.
    if (Py_TYPE(data) == DataType.type() && proto.original()) {
        if (DeserializerDataType.original()) return DeserializerDataType.fast()(data);
        return call_on(DeserializerDataType, "deserialize", data);
    }
    py::object schema = proto.get();
    py::object data_type = get(schema.ptr(), codec::names().DataType);
    if (Py_TYPE(data) == reinterpret_cast<PyTypeObject*>(data_type.ptr()))
        return call_on(DeserializerDataType, "deserialize", data);
    std::string text = kv::type_text(data);
    if (text.find("Space") != std::string::npos) return call_on(DeserializerGymSpace, "deserialize", data);
    if (codec::is_instance(data, schema.attr("NumpyArray").ptr()))
        return call_on(Deserializer, "deserialize_ndarray", data);
    if (codec::is_instance(data, schema.attr("Stringified").ptr()))
        return call_on(Deserializer, "deserialize_stringified", data);
    if (codec::is_instance(data, data_type.ptr())) return call_on(DeserializerDataType, "deserialize", data);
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
    py::object numpy = np.get();
    py::object dtype = codec::dtype_for(numpy.ptr(), get(msg, n.dtype).ptr());
    long long itemsize = PyLong_AsLongLong(get(dtype.ptr(), n.itemsize).ptr());
    if (itemsize == -1 && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t length = PyBytes_Size(values.ptr());
    if (length < 0) throw py::error_already_set();
    py::object frombuffer = get(numpy.ptr(), n.frombuffer);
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
    kv::wire(m);
    py::object schema = proto.get();
    py::object cls = kv::Class(m, "Deserializer")
        .def_fast<deserialize>("deserialize", "data", kv::Kind::Static)
        .def_fast<deserialize_ndarray>("deserialize_ndarray", "msg", kv::Kind::Static)
        .annotate(py::dict("msg"_a = schema.attr("NumpyArray"), "return"_a = np.get().attr("ndarray")))
        .def_fast<deserialize_stringified>("deserialize_stringified", "msg", kv::Kind::Static)
        .annotate(py::dict("msg"_a = schema.attr("Stringified")))
        .finish();
    Deserializer.built(cls);
    kv::offer(m, "_c_deserialize", &deserialize_any);
}
