// Toolkit implementation: the awaitable faces of C++ coroutines (written against
// the C API so the hot path raises nothing), the class builder and threads.
#include "kv.hpp"


#include <cxxabi.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

using namespace pybind11::literals;

namespace kv {

std::atomic<bool> refs::exiting{false};

// This thread holds the GIL when the thread state holding it is this thread's
// own. Not PyGILState_Check, which answers yes on every thread once a
// sub-interpreter exists. A thread running a sub-interpreter's state is
// answered no: at exit its references are left rather than released.
bool refs::held() noexcept {
    PyThreadState* holder = _PyThreadState_UncheckedGet();
    return holder != nullptr && holder == PyGILState_GetThisThreadState();
}

namespace {
void register_exit_wait();
}

// ---------------------------------------------------------------- errors

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

void raise(py::handle type, const std::string& message) {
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
    py::object exc = attribute_key_error_type()(key);
    PyErr_SetObject(py::type::handle_of(exc).ptr(), exc.ptr());
    throw py::error_already_set();
}

std::string type_text(py::handle value) {
    return py::str(py::type::handle_of(value));
}

std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " + std::string(Py_TYPE(value.ptr())->tp_name) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(n);
    for (;;) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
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
    PyErr_GetExcInfo(&prev_type_, &prev_value_, &prev_tb_);
    PyObject* tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
}

Handling::~Handling() {
    if (refs::exiting.load() && !refs::held()) return;  // unwound at exit: see refs::drop
    PyErr_SetExcInfo(prev_type_, prev_value_, prev_tb_);
}

// ---------------------------------------------------------------- coroutines

namespace {

void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // Wrap in an instance: a tuple or exception value must not be unpacked.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (exc) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// The iterator behind `await obj`, as the interpreter's GET_AWAITABLE finds it.
PyObject* awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o)) {
        Py_INCREF(o);
        return o;
    }
    PyTypeObject* t = Py_TYPE(o);
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(o);
        if (!it) return nullptr;
        if (PyCoro_CheckExact(it) || !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    if (PyGen_CheckExact(o)) {  // @types.coroutine generators
        py::object code = py::reinterpret_borrow<py::object>(o).attr("gi_code");
        if (code.attr("co_flags").cast<int>() & CO_ITERABLE_COROUTINE) {
            Py_INCREF(o);
            return o;
        }
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    return nullptr;
}

// gen.throw(...) on a delegate, with the pending exception.
PySendResult throw_into(PyObject* it, PyObject** out) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* meth = PyObject_GetAttrString(it, "throw");
    if (!meth) {
        // No throw(): the exception is raised at the await itself.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, value);
    Py_DECREF(meth);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *st, *sv, *stb;
        PyErr_Fetch(&st, &sv, &stb);
        PyErr_NormalizeException(&st, &sv, &stb);
        PyObject* v = sv ? PyObject_GetAttrString(sv, "value") : Py_NewRef(Py_None);
        Py_XDECREF(st);
        Py_XDECREF(sv);
        Py_XDECREF(stb);
        if (!v) return PYGEN_ERROR;
        *out = v;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Python face of a C++ coroutine frame (Task) or async generator (AsyncGen).
struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<> handle;
    PromiseBase* promise;
    bool is_gen;
    bool started;
    bool running;
};

// What an AsyncGen's awaitable does: `__anext__`, `asend`, `athrow`, `aclose`.
enum class AnextMode : unsigned char { Next, Send, Throw, Close };

// The awaitable that `__anext__` (and asend/athrow/aclose) of an AsyncGen returns.
struct AnextObject {
    PyObject_HEAD
    CoroObject* gen;
    PyObject* first;  // asend's value or athrow's exception, for the first step only
    AnextMode mode;
};

enum class Step { Next, Return, Yield, Error };

// The frame's destructors drop references and may run finalizers: they run
// with no exception pending, and one that is pending is kept for the caller.
void destroy_frame(CoroObject* c) {
    if (c->handle) {
        std::coroutine_handle<> h = std::exchange(c->handle, {});
        c->promise = nullptr;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        h.destroy();
        PyErr_Restore(type, value, tb);
    }
}

// Runs the frame until it needs the event loop (Next: `out` is what the
// delegate yielded), yields (Yield), returns (Return) or raises (Error).
// With `throwing`, the pending Python exception goes in first.
Step drive(CoroObject* c, PyObject* arg, bool throwing, PyObject** out) {
    if (!c->handle) {
        if (!throwing) {
            if (c->is_gen)
                PyErr_SetNone(PyExc_StopAsyncIteration);
            else
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return Step::Error;
    }
    if (c->running) {
        if (throwing) PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return Step::Error;
    }
    PromiseBase* p = c->promise;
    c->running = true;
    for (;;) {
        if (p->awaiting) {
            PyObject* v = nullptr;
            PySendResult r = throwing ? throw_into(p->awaiting, &v) : PyIter_Send(p->awaiting, arg, &v);
            throwing = false;
            arg = Py_None;
            if (r == PYGEN_NEXT) {
                c->running = false;
                *out = v;
                return Step::Next;
            }
            Py_CLEAR(p->awaiting);
            if (r == PYGEN_RETURN) {
                p->received = v;
            } else {
                PyErr_Fetch(&p->recv_type, &p->recv_value, &p->recv_tb);
                PyErr_NormalizeException(&p->recv_type, &p->recv_value, &p->recv_tb);
                if (p->recv_tb) PyException_SetTraceback(p->recv_value, p->recv_tb);
            }
        } else if (throwing) {
            if (!c->started) {
                // Never started: the exception ends the frame before its body.
                c->running = false;
                destroy_frame(c);
                return Step::Error;
            }
            // At a yield: the body sees the exception there.
            PyErr_Fetch(&p->recv_type, &p->recv_value, &p->recv_tb);
            PyErr_NormalizeException(&p->recv_type, &p->recv_value, &p->recv_tb);
            if (p->recv_tb) PyException_SetTraceback(p->recv_value, p->recv_tb);
            throwing = false;
        }
        c->started = true;
        c->handle.resume();
        if (c->handle.done()) {
            c->running = false;
            if (p->err_type) {
                PyErr_Restore(std::exchange(p->err_type, nullptr), std::exchange(p->err_value, nullptr),
                              std::exchange(p->err_tb, nullptr));
                destroy_frame(c);
                return Step::Error;
            }
            PyObject* v = std::exchange(p->value, nullptr);
            destroy_frame(c);
            if (c->is_gen) {
                Py_XDECREF(v);
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return Step::Error;
            }
            *out = v ? v : Py_NewRef(Py_None);
            return Step::Return;
        }
        if (p->yielded) {
            p->yielded = false;
            c->running = false;
            *out = std::exchange(p->value, nullptr);
            return Step::Yield;
        }
        // Suspended on a new await: loop to start it with None.
    }
}

// Sets the exception for throw(type[, value[, tb]]) like generator.throw.
bool set_thrown(PyObject* const* args, Py_ssize_t n) {
    if (n < 1 || n > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return false;
    }
    PyObject* typ = args[0];
    PyObject* val = n > 1 ? args[1] : Py_None;
    PyObject* tb = n > 2 ? args[2] : Py_None;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val == Py_None ? nullptr : val);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        return false;
    }
    if (tb != Py_None) {
        PyObject *t, *v, *old;
        PyErr_Fetch(&t, &v, &old);
        PyErr_NormalizeException(&t, &v, &old);
        Py_XDECREF(old);
        Py_INCREF(tb);
        PyException_SetTraceback(v, tb);
        PyErr_Restore(t, v, tb);
    }
    return true;
}

PyObject* close_frame(CoroObject* c) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    PyObject* result = Py_None;
    if (c->handle && c->promise->awaiting) {
        PyObject* r = PyObject_CallMethod(c->promise->awaiting, "close", nullptr);
        if (r) {
            Py_DECREF(r);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            result = nullptr;
        }
    }
    destroy_frame(c);
    return result ? Py_NewRef(Py_None) : nullptr;
}

// ---- CoroObject slots

PyTypeObject* coro_type();
PyTypeObject* agen_type();
PyTypeObject* anext_type();

void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    destroy_frame(c);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    PyObject* v = nullptr;
    switch (drive(reinterpret_cast<CoroObject*>(self), arg, false, &v)) {
        case Step::Next: *out = v; return PYGEN_NEXT;
        case Step::Return: *out = v; return PYGEN_RETURN;
        case Step::Yield: *out = v; return PYGEN_NEXT;  // not reached for a Task
        case Step::Error: *out = nullptr; return PYGEN_ERROR;
    }
    return PYGEN_ERROR;
}

// Result of send/throw as a Python call: yielded value, or StopIteration.
PyObject* as_call_result(Step s, PyObject* v) {
    switch (s) {
        case Step::Next:
        case Step::Yield: return v;
        case Step::Return: set_stop_iteration(v); Py_DECREF(v); return nullptr;
        case Step::Error: return nullptr;
    }
    return nullptr;
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* v = nullptr;
    Step s = drive(reinterpret_cast<CoroObject*>(self), Py_None, false, &v);
    if (s == Step::Return) {
        if (v != Py_None) set_stop_iteration(v);
        Py_DECREF(v);
        return nullptr;
    }
    return as_call_result(s, v);
}

// Each entry point steps first and only then reads what the step wrote.
PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* v = nullptr;
    Step s = drive(reinterpret_cast<CoroObject*>(self), arg, false, &v);
    return as_call_result(s, v);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    if (!set_thrown(args, n)) return nullptr;
    PyObject* v = nullptr;
    Step s = drive(reinterpret_cast<CoroObject*>(self), Py_None, true, &v);
    return as_call_result(s, v);
}

PyObject* coro_close(PyObject* self, PyObject*) { return close_frame(reinterpret_cast<CoroObject*>(self)); }

PyObject* self_ref(PyObject* self) { return Py_NewRef(self); }

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The types below are made on first use under the GIL, which serialises it: no
// function-local static guard, which a thread would wait on holding the GIL
// while the first maker's type creation ran a collection that released it.
PyTypeObject* make_type(const char* name, int basicsize, std::vector<PyType_Slot> slots) {
    slots.push_back({0, nullptr});
    PyType_Spec spec{name, basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!t) throw py::error_already_set();
    return t;  // lives for the rest of the process
}

PyTypeObject* coro_type() {
    static PyTypeObject* t = nullptr;
    if (!t) t = make_type("kavrel.coroutine", sizeof(CoroObject),
                          {{Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
                           {Py_am_await, reinterpret_cast<void*>(self_ref)},
                           {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
                           {Py_tp_iter, reinterpret_cast<void*>(self_ref)},
                           {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
                           {Py_tp_methods, coro_methods}});
    return t;
}

// ---- AsyncGen / Anext slots

// Takes a reference to `first` (may be null).
PyObject* new_anext(PyObject* self, AnextMode mode, PyObject* first) {
    auto* a = PyObject_New(AnextObject, anext_type());
    if (!a) return nullptr;
    a->gen = reinterpret_cast<CoroObject*>(Py_NewRef(self));
    a->first = Py_XNewRef(first);
    a->mode = mode;
    return reinterpret_cast<PyObject*>(a);
}

PyObject* agen_anext(PyObject* self) { return new_anext(self, AnextMode::Next, nullptr); }

PyObject* agen_asend(PyObject* self, PyObject* value) { return new_anext(self, AnextMode::Send, value); }

PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    if (!set_thrown(args, n)) return nullptr;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* a = new_anext(self, AnextMode::Throw, value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return a;
}

PyObject* agen_aclose(PyObject* self, PyObject*) { return new_anext(self, AnextMode::Close, nullptr); }

PyMethodDef agen_methods[] = {
    {"asend", agen_asend, METH_O, nullptr},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(agen_athrow)), METH_FASTCALL, nullptr},
    {"aclose", agen_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* agen_type() {
    static PyTypeObject* t = nullptr;
    if (!t) t = make_type("kavrel.async_generator", sizeof(CoroObject),
                          {{Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
                           {Py_am_aiter, reinterpret_cast<void*>(self_ref)},
                           {Py_am_anext, reinterpret_cast<void*>(agen_anext)},
                           {Py_tp_methods, agen_methods}});
    return t;
}

void anext_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* a = reinterpret_cast<AnextObject*>(self);
    Py_XDECREF(a->first);
    Py_XDECREF(a->gen);
    PyObject_Free(self);
    Py_DECREF(tp);
}

// One step of `await gen.__anext__()`: a yield of the generator is this
// awaitable's return value.
Step anext_drive(AnextObject* a, PyObject* arg, bool throwing, PyObject** out) {
    if (a->mode == AnextMode::Close) {
        if (throwing) return Step::Error;
        PyObject* r = close_frame(a->gen);
        if (!r) return Step::Error;
        *out = r;
        return Step::Return;
    }
    // asend's value or athrow's exception goes in with the first step.
    PyObject* first = std::exchange(a->first, nullptr);
    if (first && !throwing) {
        if (a->mode == AnextMode::Throw) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first)), first);
            throwing = true;
        } else {
            arg = first;
        }
    }
    Step s = drive(a->gen, arg, throwing, out);
    Py_XDECREF(first);
    return s == Step::Yield ? Step::Return : s;
}

PySendResult anext_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    PyObject* v = nullptr;
    switch (anext_drive(reinterpret_cast<AnextObject*>(self), arg, false, &v)) {
        case Step::Next: *out = v; return PYGEN_NEXT;
        case Step::Return: *out = v; return PYGEN_RETURN;
        default: *out = nullptr; return PYGEN_ERROR;
    }
}

PyObject* anext_iternext(PyObject* self) {
    PyObject* v = nullptr;
    Step s = anext_drive(reinterpret_cast<AnextObject*>(self), Py_None, false, &v);
    if (s == Step::Return) {
        set_stop_iteration(v);
        Py_DECREF(v);
        return nullptr;
    }
    return s == Step::Next ? v : nullptr;
}

PyObject* anext_send(PyObject* self, PyObject* arg) {
    PyObject* v = nullptr;
    Step s = anext_drive(reinterpret_cast<AnextObject*>(self), arg, false, &v);
    return as_call_result(s, v);
}

PyObject* anext_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    if (!set_thrown(args, n)) return nullptr;
    PyObject* v = nullptr;
    Step s = anext_drive(reinterpret_cast<AnextObject*>(self), Py_None, true, &v);
    return as_call_result(s, v);
}

PyObject* anext_close(PyObject* self, PyObject*) {
    return close_frame(reinterpret_cast<AnextObject*>(self)->gen);
}

PyMethodDef anext_methods[] = {
    {"send", anext_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(anext_throw)), METH_FASTCALL, nullptr},
    {"close", anext_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* anext_type() {
    static PyTypeObject* t = nullptr;
    if (!t) t = make_type("kavrel.async_generator_anext", sizeof(AnextObject),
                          {{Py_tp_dealloc, reinterpret_cast<void*>(anext_dealloc)},
                           {Py_am_await, reinterpret_cast<void*>(self_ref)},
                           {Py_am_send, reinterpret_cast<void*>(anext_am_send)},
                           {Py_tp_iter, reinterpret_cast<void*>(self_ref)},
                           {Py_tp_iternext, reinterpret_cast<void*>(anext_iternext)},
                           {Py_tp_methods, anext_methods}});
    return t;
}

py::object wrap_frame(PyTypeObject* type, std::coroutine_handle<> h, PromiseBase* p, bool is_gen) {
    auto* c = PyObject_New(CoroObject, type);
    if (!c) {
        h.destroy();
        throw py::error_already_set();
    }
    c->handle = h;
    c->promise = p;
    c->is_gen = is_gen;
    c->started = false;
    c->running = false;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

}  // namespace

PromiseBase::~PromiseBase() {
    Py_XDECREF(awaiting);
    Py_XDECREF(received);
    Py_XDECREF(recv_type);
    Py_XDECREF(recv_value);
    Py_XDECREF(recv_tb);
    Py_XDECREF(value);
    Py_XDECREF(err_type);
    Py_XDECREF(err_value);
    Py_XDECREF(err_tb);
}

void set_python_error() noexcept {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        // The interpreter is finalizing and ends this thread: parked, as
        // park_if_ended does, since no Python error can be set any more.
        for (;;) pause();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void PromiseBase::unhandled_exception() noexcept {
    set_python_error();
    PyErr_Fetch(&err_type, &err_value, &err_tb);
    PyErr_NormalizeException(&err_type, &err_value, &err_tb);
    if (err_tb) PyException_SetTraceback(err_value, err_tb);
}

Awaiter PromiseBase::await_transform(py::handle awaitable) {
    PyObject* it = awaitable_iter(awaitable.ptr());
    if (!it) PyErr_Fetch(&recv_type, &recv_value, &recv_tb);
    return Awaiter{this, it};
}

Awaiter PromiseBase::await_transform(Task&& task) {
    py::object o = std::move(task).to_python();
    return await_transform(py::handle(o));
}

Awaiter PromiseBase::await_transform(NextItem&& next) {
    Awaiter a = await_transform(py::handle(next.awaitable));
    a.end_is_null = true;
    return a;
}

void YieldPoint::await_resume() const {
    PromiseBase* p = promise;
    if (!p->recv_type) return;
    PyErr_Restore(std::exchange(p->recv_type, nullptr), std::exchange(p->recv_value, nullptr),
                  std::exchange(p->recv_tb, nullptr));
    throw py::error_already_set();
}

void Awaiter::await_suspend(std::coroutine_handle<>) noexcept {
    promise->awaiting = std::exchange(iter, nullptr);
}

py::object Awaiter::await_resume() {
    PromiseBase* p = promise;
    if (p->recv_type) {
        if (end_is_null && PyErr_GivenExceptionMatches(p->recv_type, PyExc_StopAsyncIteration)) {
            Py_CLEAR(p->recv_type);
            Py_CLEAR(p->recv_value);
            Py_CLEAR(p->recv_tb);
            return py::object();
        }
        PyErr_Restore(std::exchange(p->recv_type, nullptr), std::exchange(p->recv_value, nullptr),
                      std::exchange(p->recv_tb, nullptr));
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(std::exchange(p->received, nullptr));
}

NextItem anext(py::handle async_iterator) {
    PyTypeObject* t = Py_TYPE(async_iterator.ptr());
    if (t->tp_as_async && t->tp_as_async->am_anext) {
        PyObject* r = t->tp_as_async->am_anext(async_iterator.ptr());
        if (!r) throw py::error_already_set();
        return NextItem{py::reinterpret_steal<py::object>(r)};
    }
    return NextItem{async_iterator.attr("__anext__")()};
}

py::object Task::to_python() && {
    auto h = std::exchange(h_, {});
    return wrap_frame(coro_type(), h, &h.promise(), false);
}

py::object AsyncGen::to_python() && {
    auto h = std::exchange(h_, {});
    return wrap_frame(agen_type(), h, &h.promise(), true);
}

// ---------------------------------------------------------------- classes

namespace {

// Splits a parameter list at top-level commas.
std::vector<std::string> split_params(const std::string& params) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (char ch : params) {
        if (quote) {
            cur += ch;
            if (ch == quote) quote = 0;
            continue;
        }
        if (ch == '\'' || ch == '"') quote = ch;
        if (ch == '(' || ch == '[' || ch == '{') ++depth;
        if (ch == ')' || ch == ']' || ch == '}') --depth;
        if (ch == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(cur);
    return out;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// "self, a: int = 1, *args, b, **kw" -> "self, a, args, b, kw": every
// parameter reaches the body positionally (varargs as a tuple, varkw as a dict).
std::string forward_args(const std::string& params) {
    std::string out;
    for (const std::string& raw : split_params(params)) {
        std::string p = trim(raw);
        if (p.empty() || p == "*" || p == "/") continue;
        while (!p.empty() && p[0] == '*') p.erase(0, 1);
        size_t cut = p.find_first_of(":=");
        std::string name = trim(cut == std::string::npos ? p : p.substr(0, cut));
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace

namespace {

// Compiles a trampoline under the file name "<module>", e.g. "<kavrel.agent.agent>",
// so that a traceback names the module the kit was entered by. The module's
// trampolines read as one text, kept in linecache under that name: each is
// compiled at its own lines of it, and a traceback shows the line.
void compile_trampoline(const std::string& module, const std::string& src, py::dict ns) {
    static auto* texts = new std::unordered_map<std::string, std::string>();  // under the GIL
    std::string filename = "<" + module + ">";
    std::string& text = (*texts)[filename];
    size_t before = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    text += src;
    py::object code = builtin("compile")(std::string(before, '\n') + src, filename, "exec");
    py::list lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        lines.append(py::str(text.substr(at, nl + 1 - at)));
        at = nl + 1;
    }
    py::module_::import("linecache").attr("cache")[py::str(filename)] =
        py::make_tuple(text.size(), py::none(), lines, filename);
    builtin("exec")(code, ns);
}

}  // namespace

py::object make_function(const std::string& module, const std::string& qualname, const char* params,
                         Kind kind, py::object body) {
    register_exit_wait();  // every module makes functions when it loads
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    std::string args = forward_args(params);
    std::string src;
    if (body.is_none()) {
        src = (kind == Kind::Coroutine ? "async def " : "def ") + name + "(" + params + "):\n return None\n";
        if (kind == Kind::AsyncGen)
            src = "async def " + name + "(" + params + "):\n return\n yield\n";
    } else if (kind == Kind::Coroutine) {
        src = "async def " + name + "(" + params + "):\n return await _impl(" + args + ")\n";
    } else if (kind == Kind::AsyncGen) {
        src = "async def " + name + "(" + params + "):\n async for _v in _impl(" + args + "):\n  yield _v\n";
    } else {
        src = "def " + name + "(" + params + "):\n return _impl(" + args + ")\n";
    }
    py::dict ns;
    ns["__name__"] = module;
    ns["_impl"] = body;
    // The trampoline template above is the only Python text the kit runs.
    compile_trampoline(module, src, ns);
    py::object fn = ns[py::str(name)];
    fn.attr("__qualname__") = qualname;
    return fn;
}

py::object fast_function(const char* name, const std::string& qualname, const char* params, FastCall body) {
    register_exit_wait();
    py::list names;
    names.append(py::str(qualname));
    for (const std::string& arg : split_params(forward_args(params)))
        if (!trim(arg).empty()) names.append(py::str(trim(arg)));
    // Kept for the function's life, which is the process's.
    auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(body)),
                                METH_FASTCALL, nullptr};
    PyObject* fn = PyCFunction_New(def, py::tuple(names).ptr());
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

Class::Class(py::module_ m, const char* name, py::tuple bases)
    : module_(std::move(m)), name_(name), bases_(std::move(bases)) {
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = name_;
}

Class::Class(py::module_ m, const char* name, std::initializer_list<py::handle> bases)
    : Class(std::move(m), name, [&] {
          py::tuple t(bases.size());
          size_t i = 0;
          for (py::handle b : bases) t[i++] = py::reinterpret_borrow<py::object>(b);
          return t;
      }()) {}

Class& Class::add(const char* name, const char* params, Kind kind, py::object body) {
    Kind fn_kind = (kind == Kind::Static || kind == Kind::ClassMethod) ? Kind::Plain : kind;
    py::object fn =
        make_function(py::str(module_.attr("__name__")), name_ + "." + name, params, fn_kind, std::move(body));
    last_ = fn;
    if (kind == Kind::Static)
        ns_[name] = builtin("staticmethod")(fn);
    else if (kind == Kind::ClassMethod)
        ns_[name] = builtin("classmethod")(fn);
    else
        ns_[name] = fn;
    return *this;
}

Class& Class::def_abstract(const char* name, const char* params, Kind kind) {
    add(name, params, kind, py::none());
    return abstract();
}

Class& Class::abstract() {
    last_.attr("__isabstractmethod__") = true;
    return *this;
}

Class& Class::annotate(py::dict annotations) {
    last_.attr("__annotations__") = annotations;
    return *this;
}

Class& Class::add_property(const char* name, py::object getter, py::object setter) {
    ns_[name] = builtin("property")(getter, setter);
    return *this;
}

Class& Class::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

PyObject* wrong_arity(PyObject* names, Py_ssize_t given) noexcept {
    // Python's own texts, e.g. "f() missing 2 required positional arguments:
    // 'a' and 'b'", "f() takes 1 positional argument but 2 were given".
    Py_ssize_t expected = PyTuple_GET_SIZE(names) - 1;
    std::string text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(names, 0));
    text += "() ";
    if (given < expected) {
        Py_ssize_t missing = expected - given;
        text += "missing " + std::to_string(missing) + " required positional argument" +
                (missing == 1 ? ": " : "s: ");
        for (Py_ssize_t i = given; i < expected; ++i) {
            if (i > given) text += missing == 2 ? " and " : (i == expected - 1 ? ", and " : ", ");
            text += "'" + std::string(PyUnicode_AsUTF8(PyTuple_GET_ITEM(names, i + 1))) + "'";
        }
    } else {
        text += "takes " + std::to_string(expected) + " positional argument" + (expected == 1 ? "" : "s") +
                " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    }
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
}

py::object Class::finish() {
    py::dict ns = ns_;
    py::cpp_function fill([ns](py::dict target) { target.attr("update")(ns); });
    py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, py::dict(), fill);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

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

}  // namespace

Wired::Wired() { declared().push_back(this); }

// The table is kept: an init that failed runs again at the next import of the
// module, into a new module object, and binds every declaration afresh. What
// the failed one bound stays referenced, for the process's life.
void wire(py::module_ m) {
    for (Wired* w : declared()) w->bind(m);
}

namespace detail {

py::object collaborator_value(py::module_ m, const char* module, const char* from, const char* capsule,
                              void** fast) {
    if (capsule) *fast = take_pointer(py::module_::import(module), capsule);
    if (!module) return py::module_::import("kavrel.utils.logger").attr("get_logger")(m.attr("__name__"));
    if (!from) return py::module_::import(module);
    return import_from(module, from);
}

}  // namespace detail

void Part::bind(py::module_) {
    py::object value = py::reinterpret_borrow<py::object>(*owner_);
    std::string path = name_;
    for (size_t at = 0, dot; at <= path.size(); at = dot + 1) {
        dot = std::min(path.find('.', at), path.size());
        value = value.attr(path.substr(at, dot - at).c_str());
    }
    value_ = value.release().ptr();
}

void Method::bind(py::module_) {
    if (owner_) bind_class(*owner_);
}

void Method::bind_class(py::handle cls) {
    PyObject* name = interned(name_text_);
    PyObject* fn = PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
    if (!fn) raise(PyExc_AttributeError, kv::type_name(cls) + " defines no method " + name_text_);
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

// ---------------------------------------------------------------- threads

// A daemon thread that the finalizing interpreter ends while it runs Python
// code outside a guarded call (print, logging) would unwind through C++ frames
// whose destructors touch Python objects without the GIL. So at exit, before
// the interpreter starts finalizing, the threads started here are let run to
// their next guarded call (blocking_call, sleep, without_gil) and park there.
// `exposed` counts those outside a guarded call; each module keeps its own.
namespace {

std::atomic<int> exposed{0};
using refs::exiting;
thread_local bool started_here = false;
constexpr auto exit_wait = std::chrono::seconds(2);  // bound on the exit delay

// Runs `call`, which may take the GIL. If the interpreter is finalizing, it
// ends this thread there (pthread_exit); never returning keeps every frame's
// Python references untouched, and the process exit takes the thread down.
template <class F>
void park_if_ended(F&& call) {
    try {
        call();
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    }
}

[[noreturn]] void park() {
    exposed.fetch_sub(1);
    PyEval_SaveThread();
    for (;;) pause();
}

void wait_for_threads_at_exit() {
    exiting.store(true);
    auto deadline = std::chrono::steady_clock::now() + exit_wait;
    PyThreadState* state = PyEval_SaveThread();
    while (exposed.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
}

void register_exit_wait() {
    static bool registered = false;  // under the GIL
    if (registered) return;
    py::module_::import("atexit").attr("register")(py::cpp_function(&wait_for_threads_at_exit));
    // A forked child has none of the parent's threads, and its own exit to come.
    pthread_atfork(nullptr, nullptr, [] {
        exposed.store(0);
        exiting.store(false);
    });
    registered = true;
}

}  // namespace

void leave_python() {
    if (!started_here) return;
    if (exiting.load()) park();
    exposed.fetch_sub(1);
}

void enter_python() {
    if (!started_here) return;
    exposed.fetch_add(1);
    if (exiting.load()) park();
}

py::object start_thread(std::function<void()> body, bool daemon, const std::string& name) {
    register_exit_wait();
    py::cpp_function target([body = std::move(body)]() {
        auto ended = on_exit([]() noexcept { exposed.fetch_sub(1); });
        started_here = true;
        body();
    });
    py::object thread = py::module_::import("threading")
                            .attr("Thread")("target"_a = target, "daemon"_a = daemon,
                                            "name"_a = name.empty() ? py::object(py::none()) : py::str(name));
    exposed.fetch_add(1);  // before it runs, so an exit right after start waits for it
    auto not_started = on_exit([]() noexcept { exposed.fetch_sub(1); });
    thread.attr("start")();
    not_started.dismiss();
    return thread;
}

py::object submit(py::handle executor, std::function<py::object()> body) {
    py::cpp_function fn([body = std::move(body)]() { return body(); });
    return executor.attr("submit")(fn);
}

void sleep(double seconds) {
    py::object sleep_fn = py::module_::import("time").attr("sleep");
    blocking_call(sleep_fn, py::make_tuple(seconds));
}

py::object blocking_call(py::handle fn, py::handle args, py::handle kwargs) {
    PyObject* result = nullptr;
    leave_python();
    // Raw C API only inside: an unwind reaching the handler has run no
    // destructor on the way.
    park_if_ended([&] { result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); });
    enter_python();
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void restore_gil(PyThreadState* state) {
    park_if_ended([state] { PyEval_RestoreThread(state); });
}

}  // namespace kv
