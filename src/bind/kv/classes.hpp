// Classes: real Python classes whose members are generated Python functions
// (trampolines) forwarding to C++ bodies, and module-level functions.
#pragma once

#include "kv/errors.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

namespace kv {

enum class Kind { Plain, Coroutine, AsyncGen, Static, ClassMethod };

// Builds a real Python class (through the metaclass of its bases) whose members
// are Python functions generated from a parameter list, each forwarding to a
// C++ body. The functions pass `inspect` tests exactly as hand-written ones.
class Class {
public:
    Class(py::module_ m, const char* name, py::tuple bases = py::tuple());
    Class(py::module_ m, const char* name, std::initializer_list<py::handle> bases);

    // Plain method/function: params is the Python parameter list, e.g.
    // "self, req, _" or "self, timeout=15" or "cls, *args, **kwargs".
    template <class F>
    Class& def(const char* name, const char* params, F&& body) {
        return add(name, params, Kind::Plain, py::cpp_function(std::forward<F>(body)));
    }
    // Coroutine method: body returns kv::Task.
    template <class F>
    Class& def_async(const char* name, const char* params, F&& body) {
        return add(name, params, Kind::Coroutine, py::cpp_function(std::forward<F>(body)));
    }
    // Async generator method: body returns kv::AsyncGen.
    template <class F>
    Class& def_agen(const char* name, const char* params, F&& body) {
        return add(name, params, Kind::AsyncGen, py::cpp_function(std::forward<F>(body)));
    }
    template <class F>
    Class& def_static(const char* name, const char* params, F&& body) {
        return add(name, params, Kind::Static, py::cpp_function(std::forward<F>(body)));
    }
    // For hot paths: the body `py::object F(PyObject* const* args)` is reached
    // through the C API's fast call, without pybind11's argument conversion;
    // it gets exactly one argument per name of `params`, checked on each call
    // (`_impl` can be reached and called past the generated signature).
    template <auto F>
    Class& def_fast(const char* name, const char* params, Kind kind = Kind::Plain);
    template <class F>
    Class& def_classmethod(const char* name, const char* params, F&& body) {
        return add(name, params, Kind::ClassMethod, py::cpp_function(std::forward<F>(body)));
    }
    // Abstract member with an empty body returning None.
    Class& def_abstract(const char* name, const char* params, Kind kind = Kind::Plain);
    // Marks the last member abstract.
    Class& abstract();
    // Sets __annotations__ of the last member.
    Class& annotate(py::dict annotations);

    template <class G>
    Class& prop(const char* name, G&& getter) {
        return add_property(name, py::cpp_function(std::forward<G>(getter)), py::none());
    }
    template <class G, class S>
    Class& prop(const char* name, G&& getter, S&& setter) {
        return add_property(name, py::cpp_function(std::forward<G>(getter)),
                            py::cpp_function(std::forward<S>(setter)));
    }
    Class& attr(const char* name, py::object value);

    // Creates the class, binds it in its module and returns it.
    py::object finish();

    const std::string& qualname() const { return name_; }

private:
    Class& add(const char* name, const char* params, Kind kind, py::object body);
    Class& add_property(const char* name, py::object getter, py::object setter);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
    py::object last_;  // the last function added
};

// A builtin function calling `body` with the C API's fast call convention.
// Its `self` is the tuple (qualname, *argument names), so that `body` checks
// the count it is given with one load and words the error from the names.
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
py::object fast_function(const char* name, const std::string& qualname, const char* params, FastCall body);
// Sets the TypeError Python raises for a call of a function with the
// signature `names` (see fast_function) given `given` arguments; returns null.
PyObject* wrong_arity(PyObject* names, Py_ssize_t given) noexcept;

template <auto F>
PyObject* fastcall(PyObject* names, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != PyTuple_GET_SIZE(names) - 1) [[unlikely]]
        return wrong_arity(names, nargs);
    try {
        return F(args).release().ptr();
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

template <auto F>
Class& Class::def_fast(const char* name, const char* params, Kind kind) {
    return add(name, params, kind, fast_function(name, name_ + "." + name, params, &fastcall<F>));
}

// Module-level function with a generated Python signature.
py::object make_function(const std::string& module, const std::string& qualname,
                         const char* params, Kind kind, py::object body);

template <class F>
py::object def(py::module_ m, const char* name, const char* params, F&& body) {
    py::object fn = make_function(py::str(m.attr("__name__")), name, params, Kind::Plain,
                                  py::cpp_function(std::forward<F>(body)));
    m.attr(name) = fn;
    return fn;
}
template <class F>
py::object def_async(py::module_ m, const char* name, const char* params, F&& body) {
    py::object fn = make_function(py::str(m.attr("__name__")), name, params, Kind::Coroutine,
                                  py::cpp_function(std::forward<F>(body)));
    m.attr(name) = fn;
    return fn;
}

}  // namespace kv
