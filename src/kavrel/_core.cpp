// Shared home of the kit's cross-module Python types.
#include "kv.hpp"

PYBIND11_MODULE(_core, m) {
    kv::wire(m);
    m.doc() = "Types shared by the kit's extension modules.";
    // Both KeyError (what attribute dictionaries raise) and AttributeError
    // (what hasattr, copy and pickle expect from a missing attribute).
    py::tuple bases = py::make_tuple(py::handle(PyExc_KeyError), py::handle(PyExc_AttributeError));
    PyObject* exc = PyErr_NewException("kavrel._core.AttributeKeyError", bases.ptr(), nullptr);
    if (!exc) throw py::error_already_set();
    m.attr("AttributeKeyError") = py::reinterpret_steal<py::object>(exc);
}
