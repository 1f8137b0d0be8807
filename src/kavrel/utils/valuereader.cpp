// Value decoder: the wire's DataType message back to plain values. Arrays come
// back as read-only views over the message's bytes, never copied.
#include "codec.hpp"

#include <cstring>
#include <vector>

namespace {

using codec::borrow;
using codec::get;
using codec::names;

class Decoder {
public:
    explicit Decoder(py::handle mod) : mod_(mod) {}

    py::object decode(PyObject* data) {
        const codec::Names& n = names();
        py::object kind = codec::call_method1(data, n.WhichOneof, n.kind);
        const char* k = kind.is_none() ? "" : PyUnicode_AsUTF8(kind.ptr());
        if (!k) throw py::error_already_set();
        switch (k[0]) {
            case 'b':
                if (!std::strcmp(k, "bool")) return get(data, n.bool_);
                break;
            case 'i':
                if (!std::strcmp(k, "int32")) return get(data, n.int32);
                if (!std::strcmp(k, "int64")) return get(data, n.int64);
                break;
            case 'f':
                if (!std::strcmp(k, "float")) return get(data, n.float_);
                break;
            case 'd':
                if (!std::strcmp(k, "double")) return get(data, n.double_);
                break;
            case 's':
                if (!std::strcmp(k, "string")) return get(data, n.string);
                break;
            case 't':
                if (!std::strcmp(k, "tuple")) return decode_tuple(data);
                break;
            case 'a':
                if (!std::strcmp(k, "array")) return decode_array(get(data, n.array).ptr());
                break;
            case 'm':
                if (!std::strcmp(k, "map")) return decode_map(data);
                break;
            case 'n':
                if (!std::strcmp(k, "none")) return py::none();
                break;
        }
        kv::print(borrow(data));
        kv::raise(PyExc_ValueError, "[Deserializer] Unsupported Type: " + kv::type_text(data));
    }

private:
    py::object decode_tuple(PyObject* data) {
        codec::Depth depth(" while decoding a tuple");
        py::object values = get(get(data, names().tuple).ptr(), names().values);
        py::object it = codec::steal(PyObject_GetIter(values.ptr()));
        std::vector<py::object> elems;
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object elem = codec::steal(item);
            elems.push_back(decode(elem.ptr()));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object out = codec::steal(PyTuple_New(static_cast<Py_ssize_t>(elems.size())));
        for (size_t i = 0; i < elems.size(); ++i)
            PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), elems[i].release().ptr());
        return out;
    }

    py::object decode_map(PyObject* data) {
        codec::Depth depth(" while decoding a map");
        py::object values = get(get(data, names().map).ptr(), names().values);
        py::object items = codec::call_method0(values.ptr(), names().items);
        py::object it = codec::steal(PyObject_GetIter(items.ptr()));
        py::object out = codec::steal(PyDict_New());
        while (PyObject* pair = PyIter_Next(it.ptr())) {
            py::object kv_pair = codec::steal(pair);
            PyObject* key = PyTuple_GET_ITEM(kv_pair.ptr(), 0);
            py::object value = decode(PyTuple_GET_ITEM(kv_pair.ptr(), 1));
            if (PyDict_SetItem(out.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return out;
    }

    py::object decode_array(PyObject* arr) {
        const codec::Names& n = names();
        if (!frombuffer_) frombuffer_ = get(get(mod_.ptr(), n.np).ptr(), n.frombuffer);
        py::object values = get(arr, n.values);
        py::object shape = codec::checked_shape(get(arr, n.shape).ptr());
        py::object dtype = get(arr, n.dtype);
        PyObject* args[] = {values.ptr(), dtype.ptr()};
        py::object view = codec::steal(PyObject_Vectorcall(frombuffer_.ptr(), args, 2, nullptr));
        // A flat array already has its shape: the reshape would only add a view.
        if (PyTuple_GET_SIZE(shape.ptr()) == 1) {
            Py_ssize_t len = PyObject_Length(view.ptr());
            if (len < 0) throw py::error_already_set();
            if (PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), 0)) == len) return view;
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return codec::call_method1(view.ptr(), n.reshape, shape.ptr());
    }

    py::handle mod_;
    py::object frombuffer_;
};

// Anything but a DataType meets the presence tests in member order, so a
// message of another type fails with protobuf's error for a field it lacks.
void check_presence(PyObject* data) {
    const codec::Names& n = names();
    py::str has_field("HasField");
    for (PyObject* member : {n.bool_, n.int32, n.int64, n.float_, n.double_, n.string, n.tuple, n.array, n.map,
                             n.none})
        if (kv::truth(codec::call_method1(data, has_field.ptr(), member))) return;
}

}  // namespace

PYBIND11_MODULE(valuereader, m) {
    m.attr("json") = py::module_::import("json");
    py::object proto = py::module_::import("kavrel.proto.kavrel.v1.main_pb2");
    m.attr("proto") = proto;
    m.attr("np") = py::module_::import("numpy");
    py::object mod = m;

    kv::Class(m, "DeserializerDataType")
        .def_static("deserialize", "data",
                    [mod, data_type = proto.attr("DataType")](py::object data) {
                        if (Py_TYPE(data.ptr()) != reinterpret_cast<PyTypeObject*>(data_type.ptr()) &&
                            !py::isinstance(data, data_type))
                            check_presence(data.ptr());
                        return Decoder(mod).decode(data.ptr());
                    })
        .annotate(py::dict("data"_a = proto.attr("DataType"), "return"_a = "object"))
        .def_static("deserialize_stringified", "msg",
                    [mod](py::object msg) { return mod.attr("json").attr("loads")(msg.attr("value")); })
        .annotate(py::dict("msg"_a = proto.attr("Stringified")))
        .finish();
}
