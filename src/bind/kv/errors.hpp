// Errors: raising Python exceptions from C++, the C++ exception in flight as
// a Python error, small helpers on values, and the scope guard.
#pragma once

#include "kv/exit.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kv {


// Raises `type(message)` as a Python exception (throws py::error_already_set).
[[noreturn]] void raise(py::handle type, const std::string& message);
// Raises `type(value)`, value being any object (e.g. a KeyError's key).
[[noreturn]] void raise_with(py::handle type, py::handle value);
// The error that is both KeyError and AttributeError: `hasattr`, `copy`,
// `pickle` see a missing attribute, callers catching KeyError still do.
py::object attribute_key_error_type();
[[noreturn]] void raise_attribute_key_error(py::handle key);
// The exception builtins by name ("ValueError", "Exception", ...).
py::object builtin(const char* name);

// print(*args, **kwargs) through Python, so sys.stdout redirection applies.
template <class... A>
void print(A&&... args) {
    builtin("print")(std::forward<A>(args)...);
}

// The outcome of `a == b` as the objects give it (NotImplemented, arrays...),
// not reduced to a truth value.
inline py::object rich_eq(py::handle a, py::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `bool(v)`, with Python's error if the value refuses.
inline bool truth(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// Text form of a value's class, e.g. "<class 'numpy.ndarray'>".
std::string type_text(py::handle value);

// The name of a value's class, `type(value).__name__`, e.g. "ndarray".
inline std::string type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

// A noun with its indefinite article, for messages: "an ndarray", "a tuple".
inline std::string with_article(const std::string& noun) {
    bool vowel = !noun.empty() && std::string("aeiouAEIOU").find(noun[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + noun;
}

// `a, b = value` for n targets: the items of any iterable of exactly n items,
// with the interpreter's own TypeError/ValueError otherwise.
std::vector<py::object> unpack(py::handle value, size_t n);

// The first exception in the chain of `error` for which `match` is true, or
// None: the error itself, then breadth first what it carries (its __cause__,
// its __context__, and the `cause` a RayTaskError brings from the process
// where the error was raised), each exception once.
py::object find_in_chain(py::handle error, const std::function<bool(py::handle)>& match);

// While alive, Python sees `exc` as the exception being handled, as inside an
// `except` block: sys.exc_info() returns it and an error raised meanwhile gets
// it as __context__. The previous state comes back on destruction.
class Handling {
public:
    explicit Handling(py::handle exc);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* prev_type_ = nullptr;
    PyObject* prev_value_ = nullptr;
    PyObject* prev_tb_ = nullptr;
};

// ---------------------------------------------------------------- scope guard

// Runs `fn` when the scope ends, by return or by an exception, unless
// dismissed first: `auto undo = kv::on_exit([&]() noexcept { ... });`.
// It runs in a destructor, maybe while an exception unwinds, so it must not
// throw: C++ cleanup only, never a Python call that may raise (that error
// would have to replace the one in flight, which a destructor cannot do).
template <class F>
class Defer {
    static_assert(std::is_nothrow_invocable_v<F&>, "a deferred cleanup must be noexcept");

public:
    explicit Defer(F fn) : fn_(std::move(fn)) {}
    ~Defer() {
        if (armed_) fn_();
    }
    Defer(const Defer&) = delete;
    Defer& operator=(const Defer&) = delete;
    // The scope ends without the cleanup (e.g. once the guarded step succeeded).
    void dismiss() noexcept { armed_ = false; }

private:
    F fn_;
    bool armed_ = true;
};

template <class F>
Defer<std::decay_t<F>> on_exit(F&& fn) {
    return Defer<std::decay_t<F>>(std::forward<F>(fn));
}


// Inside a catch block: sets the pending Python error from the C++ exception
// in flight (a Python error as it was, pybind11's builtin exceptions as their
// Python types, anything else as RuntimeError). A thread the finalizing
// interpreter ends is parked there instead (see exit.hpp).
void set_python_error() noexcept;

}  // namespace kv
