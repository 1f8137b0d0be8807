// Value decoder: the wire's DataType message back to plain values. Arrays come
// back as read-only views over the message's bytes, never copied. Nesting
// deeper than the codec's limit is refused.
#include "decoding.hpp"

#include <cstring>
#include <vector>

using namespace pybind11::literals;

namespace {

using codec::borrow;
using codec::get;
using codec::names;

// DataType's own WhichOneof, called without a bound method per value.
kv::Part WhichOneof{proto, "DataType.WhichOneof"};

// One Decoder serves one top-level value. decode calls decode_tuple and decode_map, which call
// decode again for their children, so level_ is shared by the whole recursion. np_ and frombuffer_
// are filled by the first array and reused for later ones.
class Decoder {
public:
    py::object decode(PyObject* data) {
        const codec::Names& n = names();
        // The exact DataType takes the unbound function, so the message itself is passed as the
        // first argument. Other types go through attribute look-up, which respects a subclass's
        // own WhichOneof.
        PyObject* args[] = {data, n.kind};
        PyObject* kind_obj = Py_TYPE(data) == DataType.type()
                                 ? PyObject_Vectorcall(WhichOneof.ptr(), args, 2, nullptr)
                                 : PyObject_CallMethodOneArg(data, n.WhichOneof, n.kind);
        py::object kind = codec::steal(kind_obj);
        // WhichOneof gives None when no member is set. Otherwise k points into the text's own
        // buffer, so kind must outlive every use of k.
        const char* k = kind.is_none() ? "" : PyUnicode_AsUTF8(kind.ptr());
        if (!k) throw py::error_already_set();
        // The first letter leaves at most two names to compare: "int64" goes to 'i', fails against
        // "int32", then matches. An unknown name leaves the switch and reaches the error below.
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
        // Only tuples and maps take a level. Scalars and arrays cannot nest further, so they don't
        // count.
        codec::Depth depth(level_, "[Deserializer]");
        py::object values = get(get(data, names().tuple).ptr(), names().values);
        py::object it = codec::steal(PyObject_GetIter(values.ptr()));
        // Children are collected before the tuple exists, so an exception halfway releases them
        // and leaves no partly filled tuple.
        std::vector<py::object> elems;
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object elem = codec::steal(item);
            elems.push_back(decode(elem.ptr()));
        }
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object out = codec::steal(PyTuple_New(static_cast<Py_ssize_t>(elems.size())));
        // PyTuple_SET_ITEM steals the reference, so release() must give it up or it would be
        // dropped twice.
        for (size_t i = 0; i < elems.size(); ++i)
            PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), elems[i].release().ptr());
        return out;
    }

    py::object decode_map(PyObject* data) {
        codec::Depth depth(level_, "[Deserializer]");
        py::object values = get(get(data, names().map).ptr(), names().values);
        // The keys and one look-up each, in the order items() gives, whose
        // view iterates the same way in Python code.
        py::object it = codec::steal(PyObject_GetIter(values.ptr()));
        py::object out = codec::steal(PyDict_New());
        while (PyObject* k = PyIter_Next(it.ptr())) {
            py::object key = codec::steal(k);
            // Looking up a missing key in a protobuf message map can insert it. This key has just
            // come from the iteration, so the map keeps its size while it is being walked.
            py::object member = codec::steal(PyObject_GetItem(values.ptr(), key.ptr()));
            py::object value = decode(member.ptr());
            // Unlike the tuple macro, PyDict_SetItem takes its own references, so key and value
            // keep theirs.
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return out;
    }

    py::object decode_array(PyObject* arr) {
        const codec::Names& n = names();
        return make_array(get(arr, n.values).ptr(), get(arr, n.shape).ptr(), get(arr, n.dtype).ptr());
    }

    py::object make_array(PyObject* values_obj, PyObject* dims, PyObject* dtype_text) {
        const codec::Names& n = names();
        // Looked up on first need, so a message without arrays never asks for NumPy here.
        if (!np_) np_ = np.get();
        if (!frombuffer_) frombuffer_ = get(np_.ptr(), n.frombuffer);
        py::object values = borrow(values_obj);
        py::object shape = codec::checked_shape(dims);
        py::object dtype = codec::dtype_for(np_.ptr(), dtype_text);
        PyObject* args[] = {values.ptr(), dtype.ptr()};
        // The view holds a reference to the bytes object, so it stays valid after the message is
        // gone. For example, 24 bytes of float64 give three elements.
        py::object view = codec::steal(PyObject_Vectorcall(frombuffer_.ptr(), args, 2, nullptr));
        // A flat array already has its shape: the reshape would only add a view.
        if (PyTuple_GET_SIZE(shape.ptr()) == 1) {
            Py_ssize_t len = PyObject_Length(view.ptr());
            if (len < 0) throw py::error_already_set();
            // A failed conversion gives -1, which cannot equal the non-negative len, so the error
            // check can wait until after the comparison. With three elements, shape (3,) returns
            // here, while (4,) goes on to reshape, which raises.
            if (PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), 0)) == len) return view;
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return codec::call_method1(view.ptr(), n.reshape, shape.ptr());
    }

    int level_ = 0;
    py::object np_, frombuffer_;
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

// The entry point the deserializer calls directly while this module's class
// is the original.
py::object deserialize_value(PyObject* data) {
    if (Py_TYPE(data) != DataType.type() && !PyObject_TypeCheck(data, DataType.type())) check_presence(data);
    // A fresh Decoder starts each call at level zero and with no NumPy module kept from an earlier
    // call.
    return Decoder().decode(data);
}

py::object deserialize(PyObject* const* args) {
    return deserialize_value(args[0]);
}

}  // namespace

PYBIND11_MODULE(valuereader, m) {
    kv::wire(m);
    kv::Class(m, "DeserializerDataType")
        .def_fast<deserialize>("deserialize", "data", kv::Kind::Static)
        .annotate(py::dict("data"_a = py::handle(DataType.ptr()), "return"_a = "object"))
        .def_fast<deserialize_stringified>("deserialize_stringified", "msg", kv::Kind::Static)
        .annotate(py::dict("msg"_a = proto.get().attr("Stringified")))
        .finish();
    kv::offer(m, "_c_deserialize", &deserialize_value);
}
