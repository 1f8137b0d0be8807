// A dictionary whose keys read and write as attributes (an environment's spec
// reads `spec.max_episode_steps`).
#include "kv.hpp"

PYBIND11_MODULE(dotdict, m) {
    kv::wire(m);
    m.doc() = "Dictionary with attribute access to its keys.";
    py::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
    kv::Class(m, "AttrDict", {dict_type})
        // Called only when the ordinary lookup fails. A missing key is both a
        // KeyError and an AttributeError, so hasattr, getattr with a default,
        // copy and pickle see an absent attribute.
        .def("__getattr__", "self, key, /",
             [](py::object self, py::object key) -> py::object {
                 PyObject* value = PyDict_GetItemWithError(self.ptr(), key.ptr());  // borrowed
                 if (value) return py::reinterpret_borrow<py::object>(value);
                 if (PyErr_Occurred()) throw py::error_already_set();
                 kv::raise_attribute_key_error(key);
             })
        .attr("__setattr__", dict_type.attr("__setitem__"))
        .finish();
}
