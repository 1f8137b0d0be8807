// Wiring: the table of declarations, kv::wire, imports, offer/take.
#include "kv/wire.hpp"

#include "kv/errors.hpp"
#include "kv/exit.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kv {

// ---------------------------------------------------------------- imports

py::object import_from(const char* module, const char* name) {
    py::object mod = builtin("__import__")(module, py::none(), py::none(), py::make_tuple(name), 0);
    if (py::hasattr(mod, name)) return mod.attr(name);
    py::object path = py::getattr(mod, "__file__", py::none());
    std::string text = std::string("cannot import name '") + name + "' from '" + module + "'";
    if (!path.is_none()) text += " (" + std::string(py::str(path)) + ")";
    PyErr_SetImportError(py::str(text).ptr(), py::str(module).ptr(), path.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- wiring

namespace {

// The declarations of this module's files. Each module is its own shared
// object with its own copy of the toolkit, so each has its own table; they
// join it while the object loads and wire() binds them in its init.
std::vector<Wired*>& declared() {
    static auto* table = new std::vector<Wired*>();
    return *table;
}

bool wired = false;  // this module's init has called wire(); under the GIL

}  // namespace

Wired::Wired() { declared().push_back(this); }

// The table is kept: an init that failed runs again at the next import of the
// module, into a new module object, and binds every declaration afresh. What
// the failed one bound stays referenced, for the process's life.
void wire(py::module_ m) {
    detail::install_exit_hook();
    wired = true;  // a value made while binding (kv::Own) may build functions
    for (Wired* w : declared()) w->bind(m);
}

namespace detail {

void unbound(const char* attr) {
    raise(PyExc_RuntimeError, std::string(attr) + " is read before its module was wired: the module's init must "
                                                   "call kv::wire(m) first");
}

void require_wired(const std::string& what) {
    if (!wired) [[unlikely]]
        raise(PyExc_RuntimeError,
              what + " is made before its module was wired: the module's init must call kv::wire(m) first");
}

py::object collaborator_value(py::module_ m, const char* module, const char* from, const char* capsule,
                              void** fast) {
    if (capsule) *fast = take_pointer(py::module_::import(module), capsule);
    if (!module) return py::module_::import("kavrel.utils.logger").attr("get_logger")(m.attr("__name__"));
    if (!from) return py::module_::import(module);
    return import_from(module, from);
}

}  // namespace detail

void Part::bind(py::module_) {
    if (!*owner_) raise(PyExc_RuntimeError, std::string(name_) + " is declared before what it is a part of");
    py::object value = py::reinterpret_borrow<py::object>(*owner_);
    std::string path = name_;
    for (size_t at = 0, dot; at <= path.size(); at = dot + 1) {
        dot = std::min(path.find('.', at), path.size());
        value = value.attr(path.substr(at, dot - at).c_str());
    }
    value_ = value.release().ptr();
}

void Method::bind(py::module_) {
    if (!owner_) return;
    if (!*owner_) raise(PyExc_RuntimeError, std::string(name_text_) + " is declared before the class that defines it");
    bind_class(*owner_);
}

void Method::bind_class(py::handle cls) {
    if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, kv::type_text(cls) + " is not a class");
    PyObject* name = interned(name_text_);
    PyObject* fn = PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
    if (!fn) raise(PyExc_AttributeError, std::string(py::str(cls.attr("__name__"))) + " defines no method " + name_text_);
    // All or nothing: a failed bind leaves the previous binding whole.
    type_ = reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr());
    name_ = name;
    fn_ = py::handle(fn).inc_ref().ptr();
}

void* take_pointer(py::handle module, const char* name) {
    py::object cap = module.attr(name);
    void* p = PyCapsule_GetPointer(cap.ptr(), name);
    if (!p) throw py::error_already_set();
    return p;
}


}  // namespace kv
