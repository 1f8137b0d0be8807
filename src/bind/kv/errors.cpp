// Errors: raising, the exception being handled, the C++ exception in flight.
#include "kv/errors.hpp"

#include "kv/exit.hpp"

#include <cxxabi.h>

#include <deque>
#include <exception>
#include <unordered_set>
#include <string>
#include <vector>

namespace kv {

// Looks the name up on each call; a name that builtins lacks surfaces as py::error_already_set
// carrying AttributeError.
py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

void raise(py::handle type, const std::string& message) {
    // The Python error must be set before the throw, because py::error_already_set captures the
    // pending error when it is constructed.
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_with(py::handle type, py::handle value) {
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

py::object attribute_key_error_type() {
    return py::module_::import("kavrel._core").attr("AttributeKeyError");
}

void raise_attribute_key_error(py::handle key) {
    // Calling the type with the key keeps a tuple key such as (1, 2) as one argument;
    // PyErr_SetObject with the bare tuple would spread it into two.
    py::object exc = attribute_key_error_type()(key);
    PyErr_SetObject(py::type::handle_of(exc).ptr(), exc.ptr());
    throw py::error_already_set();
}

std::string type_text(py::handle value) {
    return py::str(py::type::handle_of(value));
}

py::object find_in_chain(py::handle error, const std::function<bool(py::handle)>& match) {
    // The queue holds a reference to each exception it names, so no address
    // in `seen` is reused while the walk runs.
    std::deque<py::object> pending{py::reinterpret_borrow<py::object>(error)};
    // Keeps visited objects alive once they leave the queue: a freed address reused by another
    // exception would look already seen and be skipped.
    std::vector<py::object> held;
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        py::object current = std::move(pending.front());
        pending.pop_front();
        // Ends cycles and repeats: if B is both __cause__ and __context__ of A, it is queued twice
        // but matched once.
        if (current.is_none() || !seen.insert(current.ptr()).second) continue;
        held.push_back(current);
        if (match(current)) return current;
        if (!PyExceptionInstance_Check(current.ptr())) continue;
        for (const char* link : {"cause", "__cause__", "__context__"}) {
            // A missing link reads as None, and the instance check below also drops a `cause` that
            // is something else, such as a method.
            py::object next = py::getattr(current, link, py::none());
            if (PyExceptionInstance_Check(next.ptr())) pending.push_back(next);
        }
    }
    return py::none();
}

std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError is reworded; whatever else __iter__ raised goes to the caller
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " + std::string(Py_TYPE(value.ptr())->tp_name) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(n);
    for (;;) {
        PyObject* item = PyIter_Next(iter.ptr());
        // Null means either exhaustion or a failed step; only the pending error tells them apart.
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        // With n = 2 the third item raises at once, so even an endless iterator is read only n + 1
        // times.
        if (items.size() == n) {
            Py_DECREF(item);
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(items.size()) + ")");
    return items;
}

Handling::Handling(py::handle exc) {
    // Yields owned references, which the destructor hands back.
    PyErr_GetExcInfo(&prev_type_, &prev_value_, &prev_tb_);
    PyObject* tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    // PyErr_SetExcInfo steals all three references, hence the new ones for type and value; tb is
    // already owned.
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
}

Handling::~Handling() {
    if (refs::ending()) return;  // unwound at exit: see refs::drop
    // Steals the saved references, so nothing is released here; nested guards must end in reverse
    // order.
    PyErr_SetExcInfo(prev_type_, prev_value_, prev_tb_);
}


void set_python_error() noexcept {
    try {
        // Rethrows so the handlers can sort by type; with no exception in flight this would
        // terminate the process. Both pybind11 types derive from std::exception, so their handlers
        // must precede that one.
        throw;
    } catch (abi::__forced_unwind&) {
        // The interpreter is finalizing and ends this thread: no Python error
        // can be set any more, so it parks as a guarded call does.
        detail::park_forever();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        // Reached by thrown values outside std::exception, such as an int.
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace kv
