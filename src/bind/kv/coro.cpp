// The coroutine bridge: the awaitable faces of C++ coroutines, written against
// the C API so the hot path raises nothing.
#include "kv/coro.hpp"

#include "kv/errors.hpp"

#include <coroutine>
#include <utility>
#include <vector>

namespace kv {

namespace {

// The caller keeps its reference to `value`. On return an exception is pending in either case:
// StopIteration, or whatever making the instance raised.
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // Wrap in an instance: a tuple or exception value must not be unpacked.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    // Given the tuple (1, 2) directly, PyErr_SetObject would build StopIteration(1, 2), whose
    // value is 1. The instance built here carries the whole tuple as its value.
    if (exc) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// The iterator behind `await obj`, as the interpreter's GET_AWAITABLE finds it.
PyObject* awaitable_iter(PyObject* o) {
    // A native coroutine is driven itself, not through the wrapper its __await__ slot makes, so
    // PyIter_Send reaches it directly. The result is a new reference, as on the other successful
    // paths.
    if (PyCoro_CheckExact(o)) {
        Py_INCREF(o);
        return o;
    }
    PyTypeObject* t = Py_TYPE(o);
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(o);
        if (!it) return nullptr;
        // An __await__ that returns a coroutine is refused along with one that returns a
        // non-iterator, as the interpreter does.
        if (PyCoro_CheckExact(it) || !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    // A plain generator is not awaitable. The flag that types.coroutine sets on the code object
    // tells the two apart.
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
    // An exception must be pending on entry. Fetching it clears the indicator, so the attribute
    // lookup and the call below run with none set.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Just the instance is handed to throw(), so the traceback has to travel on it.
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* meth = PyObject_GetAttrString(it, "throw");
    if (!meth) {
        // No throw(): the exception is raised at the await itself.
        PyErr_Clear();
        // PyErr_Restore takes over the three references, so they are not dropped here. The error
        // result makes drive() raise the exception in the body, at the co_await.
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
    // The delegate caught the exception and finished. The value of its StopIteration becomes the
    // result of the await, as with `yield from`.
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
    // Points into the coroutine frame, so it is valid just as long as `handle` is set.
    // destroy_frame() clears both together.
    PromiseBase* promise;
    // Decides how the end is reported: StopAsyncIteration for a generator, a return value for a
    // Task.
    bool is_gen;
    // Set just before the first resume. An exception thrown in earlier than that destroys the
    // frame without running the body.
    bool started;
    // True while drive() is at work. Resuming a coroutine that is not suspended is undefined
    // behaviour, so re-entry is refused by this flag.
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

// The outcome of one drive(). Next and Return hand the caller a reference it must drop or pass on;
// Error means a Python exception is pending.
enum class Step { Next, Return, Yield, Error };

// The frame's destructors drop references and may run finalizers: they run
// with no exception pending, and one that is pending is kept for the caller.
void destroy_frame(CoroObject* c) {
    // The handle is empty once the frame has ended, which makes a second call do nothing.
    if (c->handle) {
        // Handle and promise are cleared before the destroy. A finalizer that gets back to this
        // object then finds a finished coroutine, not a half-destroyed frame.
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
    // The frame has ended. A thrown exception is still pending and simply goes back to the caller;
    // a plain step gets the error Python gives for an exhausted generator or a reused coroutine.
    if (!c->handle) {
        if (!throwing) {
            if (c->is_gen)
                PyErr_SetNone(PyExc_StopAsyncIteration);
            else
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return Step::Error;
    }
    // Reached when the body, or something it awaits, steps this same object again. The ValueError
    // replaces a thrown exception, which is cleared first.
    if (c->running) {
        if (throwing) PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return Step::Error;
    }
    // `p` dies with the frame, so whatever is needed from it must be moved out before
    // destroy_frame().
    PromiseBase* p = c->promise;
    c->running = true;
    // Each round first settles the delegate or the thrown exception, then resumes the frame once.
    // For example, a body awaiting two coroutines that finish at once takes three rounds: start,
    // first result, second result and end.
    for (;;) {
        if (p->awaiting) {
            PyObject* v = nullptr;
            // `arg` is meant for the delegate that was already waiting. One started later in this
            // call must get None first, as a fresh coroutine refuses anything else, so both inputs
            // are reset after a single use.
            PySendResult r = throwing ? throw_into(p->awaiting, &v) : PyIter_Send(p->awaiting, arg, &v);
            throwing = false;
            arg = Py_None;
            if (r == PYGEN_NEXT) {
                // The delegate stays in `awaiting`, so the next step goes straight to it and the
                // C++ frame is not resumed in between.
                c->running = false;
                *out = v;
                return Step::Next;
            }
            // Cleared before the resume, because a delegate found here in the next round must be
            // one the body has newly awaited.
            Py_CLEAR(p->awaiting);
            if (r == PYGEN_RETURN) {
                // The reference moves into the promise, and Awaiter::await_resume() passes it on
                // to the body.
                p->received = v;
            } else {
                // Parked in the promise, not left pending, since the body must resume with a clear
                // error indicator. Awaiter::await_resume() raises it there.
                PyErr_Fetch(&p->recv_type, &p->recv_value, &p->recv_tb);
                PyErr_NormalizeException(&p->recv_type, &p->recv_value, &p->recv_tb);
                if (p->recv_tb) PyException_SetTraceback(p->recv_value, p->recv_tb);
            }
        } else if (throwing) {
            if (!c->started) {
                // Never started: the exception ends the frame before its body.
                c->running = false;
                // destroy_frame() sets the pending exception aside and restores it, so the caller
                // sees the one that was thrown in.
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
        // Runs the body up to its next await, its next yield or its end. The three checks below
        // tell these apart.
        c->handle.resume();
        if (c->handle.done()) {
            c->running = false;
            // Left by unhandled_exception(). The fields are emptied as they are restored, so the
            // promise's destructor does not drop the same references again.
            if (p->err_type) {
                PyErr_Restore(std::exchange(p->err_type, nullptr), std::exchange(p->err_value, nullptr),
                              std::exchange(p->err_tb, nullptr));
                destroy_frame(c);
                return Step::Error;
            }
            // Taken out before the frame goes, as the promise's destructor would drop it.
            PyObject* v = std::exchange(p->value, nullptr);
            destroy_frame(c);
            // An async generator has no return value, so its end is signalled by
            // StopAsyncIteration, which stops an `async for`.
            if (c->is_gen) {
                Py_XDECREF(v);
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return Step::Error;
            }
            *out = v ? v : Py_NewRef(Py_None);
            return Step::Return;
        }
        if (p->yielded) {
            // Reset at once: left set, it would make the next suspension on an await look like a
            // yield.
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
    // An exception is pending whichever way this returns. True means it is the one to throw in;
    // false means it is a TypeError about the arguments.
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
        // PyErr_SetObject takes its own references, so the borrowed arguments stay the caller's.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val == Py_None ? nullptr : val);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        return false;
    }
    // A traceback given explicitly replaces the one the exception came with. It needs its own
    // reference because PyErr_Restore takes one over and `tb` is borrowed.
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

// Ends the frame by destroying it: the destructors of its locals run, but the body is not resumed
// and sees no GeneratorExit. On a finished frame this does nothing and returns None.
PyObject* close_frame(CoroObject* c) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // A borrowed marker for success, not a reference to hand out; null means an error is pending.
    PyObject* result = Py_None;
    if (c->handle && c->promise->awaiting) {
        // The delegate is closed first, while the frame still holds it. One without a close()
        // method is simply dropped.
        PyObject* r = PyObject_CallMethod(c->promise->awaiting, "close", nullptr);
        if (r) {
            Py_DECREF(r);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            result = nullptr;
        }
    }
    // The frame goes even if the delegate's close() raised. That exception outlives the destroy
    // and is reported by the null result.
    destroy_frame(c);
    return result ? Py_NewRef(Py_None) : nullptr;
}

// ---- CoroObject slots

PyTypeObject* coro_type();
PyTypeObject* agen_type();
PyTypeObject* anext_type();

// Serves both Task and AsyncGen objects, and destroys a frame that was abandoned midway. Instances
// of a heap type own a reference to it, so the type is read before the memory is freed and
// released last.
void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    destroy_frame(c);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The path PyIter_Send and the interpreter's await take. A result comes back as PYGEN_RETURN, so
// no StopIteration is created for it.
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
    // Consumes `v`. A Task that returns 5 gives Step::Return, so send() raises StopIteration(5)
    // and the reference to 5 is dropped here.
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
        // For None, returning null with no exception set is enough: the iterator protocol reads
        // that as the end.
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

// Fills the await, iter and aiter slots, since these objects are their own iterators.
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
    // PyType_FromSpec reads slots until it meets a zero entry. The default flags leave out garbage
    // collector support, which matches the plain PyObject_New used for the instances; adding the
    // flag would also need GC allocation and a traverse slot.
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
    // Runs nothing of the generator, which moves when the awaitable is stepped. PyObject_New
    // leaves the fields uninitialised, so all three must be set before the object can be freed.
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
    // The exception is raised and fetched back just to check and normalise the arguments. Bad ones
    // therefore fail at the athrow() call, while the instance waits in `first` until the awaitable
    // is stepped.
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

// Uses the same object layout as a Task but has no await slot: it works in `async for` and cannot
// be awaited itself.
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
    // Still set if the awaitable was dropped before its first step. Releasing `gen` after it may
    // free the generator and destroy its frame.
    Py_XDECREF(a->first);
    Py_XDECREF(a->gen);
    PyObject_Free(self);
    Py_DECREF(tp);
}

// One step of `await gen.__anext__()`: a yield of the generator is this
// awaitable's return value.
Step anext_drive(AnextObject* a, PyObject* arg, bool throwing, PyObject** out) {
    // Closing needs no event loop, so it completes in one step with None. An exception thrown in
    // instead goes back to the caller and leaves the generator alone.
    if (a->mode == AnextMode::Close) {
        if (throwing) return Step::Error;
        PyObject* r = close_frame(a->gen);
        if (!r) return Step::Error;
        *out = r;
        return Step::Return;
    }
    // asend's value or athrow's exception goes in with the first step.
    PyObject* first = std::exchange(a->first, nullptr);
    // If an exception is thrown in before the first step, it wins and the stored value is
    // discarded.
    if (first && !throwing) {
        if (a->mode == AnextMode::Throw) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first)), first);
            throwing = true;
        } else {
            arg = first;
        }
    }
    Step s = drive(a->gen, arg, throwing, out);
    // `arg` may borrow from `first`, so the reference is held until drive() has returned.
    Py_XDECREF(first);
    // If the generator yields 7, `await gen.__anext__()` must finish with 7, so Yield turns into
    // Return. Next passes through unchanged, as it belongs to the event loop.
    return s == Step::Yield ? Step::Return : s;
}

PySendResult anext_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    PyObject* v = nullptr;
    switch (anext_drive(reinterpret_cast<AnextObject*>(self), arg, false, &v)) {
        case Step::Next: *out = v; return PYGEN_NEXT;
        case Step::Return: *out = v; return PYGEN_RETURN;
        // This is Error: anext_drive() has already turned Yield into Return.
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

// Closes the generator itself, not just this step. Its frame is destroyed, and a later `__anext__`
// raises StopAsyncIteration when awaited.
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

// Takes over the frame from the moment of the call, so it must destroy it if no object can be
// made.
py::object wrap_frame(PyTypeObject* type, std::coroutine_handle<> h, PromiseBase* p, bool is_gen) {
    auto* c = PyObject_New(CoroObject, type);
    if (!c) {
        h.destroy();
        throw py::error_already_set();
    }
    // The memory comes uninitialised from PyObject_New. The deallocator reads `handle`, so the
    // fields are set before the object is handed out.
    c->handle = h;
    c->promise = p;
    c->is_gen = is_gen;
    c->started = false;
    c->running = false;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

}  // namespace

// Runs as part of destroying the frame and needs the GIL. Fields already moved out are null and
// skipped; `awaiting` is still set when the frame is dropped in the middle of an await.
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

void PromiseBase::unhandled_exception() noexcept {
    // The C++ exception in flight becomes a Python one, which is then parked in the promise.
    // drive() restores it once it finds the frame done.
    set_python_error();
    PyErr_Fetch(&err_type, &err_value, &err_tb);
    PyErr_NormalizeException(&err_type, &err_value, &err_tb);
    if (err_tb) PyException_SetTraceback(err_value, err_tb);
}

Awaiter PromiseBase::await_transform(py::handle awaitable) {
    PyObject* it = awaitable_iter(awaitable.ptr());
    // A bad awaitable does not throw here. Its error is recorded as if a delegate had failed, and
    // await_resume() raises it from the co_await.
    if (!it) PyErr_Fetch(&recv_type, &recv_value, &recv_tb);
    return Awaiter{this, it};
}

Awaiter PromiseBase::await_transform(Task&& task) {
    // A nested Task takes the same route as a Python awaitable. `o` is dropped on return, but the
    // iterator is the same object with its own reference, which keeps the frame alive.
    py::object o = std::move(task).to_python();
    return await_transform(py::handle(o));
}

Awaiter PromiseBase::await_transform(NextItem&& next) {
    Awaiter a = await_transform(py::handle(next.awaitable));
    // Lets the end of the iteration arrive as a null object, so a loop can test for it without a
    // C++ exception.
    a.end_is_null = true;
    return a;
}

void YieldPoint::await_resume() const {
    PromiseBase* p = promise;
    // Set when drive() was given an exception while the generator stood at a yield. It is rethrown
    // here, so the body sees it come out of its co_yield.
    if (!p->recv_type) return;
    PyErr_Restore(std::exchange(p->recv_type, nullptr), std::exchange(p->recv_value, nullptr),
                  std::exchange(p->recv_tb, nullptr));
    throw py::error_already_set();
}

void Awaiter::await_suspend(std::coroutine_handle<>) noexcept {
    // Hands the iterator's reference to the promise, where drive() finds it after the suspension.
    // The handle is not needed, because drive() resumes through the one in the CoroObject.
    promise->awaiting = std::exchange(iter, nullptr);
}

py::object Awaiter::await_resume() {
    PromiseBase* p = promise;
    if (p->recv_type) {
        // The end of the iteration is swallowed here: the three references are dropped and a null
        // object is returned. Other exceptions are raised below.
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
    // Moves the delegate's result to the body and empties the field, ready for the next await.
    return py::reinterpret_steal<py::object>(std::exchange(p->received, nullptr));
}

NextItem anext(py::handle async_iterator) {
    PyTypeObject* t = Py_TYPE(async_iterator.ptr());
    // Calling the type's slot directly saves an attribute lookup. Without the slot the attribute
    // is looked up, and an object lacking it raises here, before anything is awaited.
    if (t->tp_as_async && t->tp_as_async->am_anext) {
        PyObject* r = t->tp_as_async->am_anext(async_iterator.ptr());
        if (!r) throw py::error_already_set();
        return NextItem{py::reinterpret_steal<py::object>(r)};
    }
    return NextItem{async_iterator.attr("__anext__")()};
}

py::object Task::to_python() && {
    // The frame's ownership moves to the Python object, and `h_` is left empty so that it has a
    // single owner.
    auto h = std::exchange(h_, {});
    return wrap_frame(coro_type(), h, &h.promise(), false);
}

py::object AsyncGen::to_python() && {
    auto h = std::exchange(h_, {});
    // Passing true makes the end of the body raise StopAsyncIteration where a Task would return a
    // value.
    return wrap_frame(agen_type(), h, &h.promise(), true);
}


}  // namespace kv
