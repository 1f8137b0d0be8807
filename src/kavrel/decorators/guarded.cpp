// Decorator factory for methods: an Exception raised by the method goes to the
// object's handler method (by name) when it has one, else on to the caller.
#include "kv.hpp"

namespace {

const char* const module_name = "kavrel.decorators.guarded";

py::object make_wrapped(py::object func, py::object method) {
    return kv::make_function(
        module_name, "guarded.<locals>.decorator.<locals>.wrapped", "self, *args, **kwargs", kv::Kind::Plain,
        py::cpp_function([func, method](py::object self, py::tuple args, py::dict kwargs) -> py::object {
            try {
                return func(self, *args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits pass untouched
                py::object caught = e.value();
                // As in an except block: an error of the handler chains to `caught`.
                kv::Handling handling(caught);
                PyObject* handler = PyObject_GetAttr(self.ptr(), method.ptr());
                if (!handler) {
                    // A non-text name is the caller's error; any other
                    // lookup failure means there is no handler.
                    if (!PyUnicode_Check(method.ptr()) || !PyErr_ExceptionMatches(PyExc_Exception))
                        throw py::error_already_set();
                    PyErr_Clear();
                    throw;
                }
                py::reinterpret_steal<py::object>(handler)(caught);
                return py::none();
            }
        }));
}

}  // namespace

PYBIND11_MODULE(guarded, m) {
    kv::wire(m);
    m.doc() = "Exception-routing decorator for methods.";
    kv::def(m, "guarded", "method='handle_exception'", [](py::object method) {
        return kv::make_function(module_name, "guarded.<locals>.decorator", "func", kv::Kind::Plain,
                                 py::cpp_function([method](py::object func) { return make_wrapped(func, method); }));
    });
}
