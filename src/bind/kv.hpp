// The kit's toolkit: real Python classes with C++ bodies, C++20 coroutines that
// Python awaits (and that await Python), threads, errors and printing.
#pragma once

// The Py_DECREF below must reach pybind11's handles: this header comes first.
#ifdef PYBIND11_VERSION_MAJOR
#error "kv.hpp must be included before any pybind11 header"
#endif

#include <Python.h>

#include <atomic>

// References dropped at exit. The finalizing interpreter ends a daemon thread
// that wants the GIL back (pthread_exit, a forced unwind), and the unwind runs
// the destructors of every C++ frame on its way, ours and pybind11's, while
// the main thread finalizes. So once the exit has begun, a reference dropped
// by a thread that does not hold the GIL is left alone (the process is ending)
// instead of released. Every kit file includes this header first (a pybind11
// header before it is an error), so the macros below reach pybind11's handles
// too.
namespace kv::refs {
// Set by the kit's exit hook, before the interpreter starts finalizing;
// cleared in a child forked after it.
extern std::atomic<bool> exiting;
bool held() noexcept;  // this thread holds the GIL
inline void drop(PyObject* op) noexcept {
    if (exiting.load(std::memory_order_relaxed) && !held()) [[unlikely]]
        return;
    Py_DECREF(op);
}
inline void drop_nullable(PyObject* op) noexcept {
    if (op) drop(op);
}
}  // namespace kv::refs
#undef Py_DECREF
#define Py_DECREF(op) ::kv::refs::drop(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::kv::refs::drop_nullable(_PyObject_CAST(op))

#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <coroutine>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kv {

// ---------------------------------------------------------------- errors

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

// `a, b = value` for n targets: the items of any iterable of exactly n items,
// with the interpreter's own TypeError/ValueError otherwise.
std::vector<py::object> unpack(py::handle value, size_t n);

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

// ---------------------------------------------------------------- coroutines

struct PromiseBase;

// A new reference to any value: Python objects as they are, C++ values cast.
template <class T>
PyObject* new_ref(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_base_of_v<py::object, D>) {
        return D(std::forward<T>(v)).release().ptr();
    } else if constexpr (std::is_base_of_v<py::handle, D>) {
        return py::reinterpret_borrow<py::object>(v).release().ptr();
    } else {
        return py::cast(std::forward<T>(v)).release().ptr();
    }
}

// Awaiting a Python awaitable from C++: delegates send/throw like `yield from`.
struct Awaiter {
    PromiseBase* promise;
    PyObject* iter;  // owned until handed to the promise
    bool end_is_null = false;  // StopAsyncIteration resumes with a null object
    bool await_ready() const noexcept { return iter == nullptr; }
    void await_suspend(std::coroutine_handle<>) noexcept;
    py::object await_resume();
};

// Where an async generator stops at `co_yield`: an exception thrown into the
// generator there (athrow) is raised from the co_yield.
struct YieldPoint {
    PromiseBase* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const;
};

class Task;
struct NextItem;

struct PromiseBase {
    PyObject* awaiting = nullptr;   // iterator being delegated to
    PyObject* received = nullptr;   // what the delegated await returned
    PyObject* recv_type = nullptr;  // ... or raised
    PyObject* recv_value = nullptr;
    PyObject* recv_tb = nullptr;
    PyObject* value = nullptr;      // co_return / co_yield value
    PyObject* err_type = nullptr;   // exception that ended the body
    PyObject* err_value = nullptr;
    PyObject* err_tb = nullptr;
    bool yielded = false;

    PromiseBase() = default;
    PromiseBase(const PromiseBase&) = delete;
    ~PromiseBase();

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept;

    Awaiter await_transform(py::handle awaitable);
    Awaiter await_transform(Task&& task);
    Awaiter await_transform(NextItem&& next);
};

// Return type of a C++ coroutine that Python awaits: `co_await` Python
// awaitables (py::object), `co_return` a value (py::none() for nothing).
// Take Python arguments by value so the frame owns them.
class Task {
public:
    struct promise_type : PromiseBase {
        promise_type() = default;
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        template <class T>
        void return_value(T&& v) {
            value = new_ref(std::forward<T>(v));
        }
    };
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }
    // Hands the frame to a new Python awaitable object.
    py::object to_python() &&;

private:
    std::coroutine_handle<promise_type> h_;
};

// Return type of a C++ async generator: `co_yield` values, `co_await`
// Python awaitables, end with `co_return;`. Python iterates it with `async for`.
class AsyncGen {
public:
    struct promise_type : PromiseBase {
        promise_type() = default;
        AsyncGen get_return_object() {
            return AsyncGen(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        template <class T>
        YieldPoint yield_value(T&& v) {
            value = new_ref(std::forward<T>(v));
            yielded = true;
            return YieldPoint{this};
        }
        void return_void() noexcept {}
    };
    explicit AsyncGen(std::coroutine_handle<promise_type> h) : h_(h) {}
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    AsyncGen& operator=(AsyncGen&&) = delete;
    ~AsyncGen() {
        if (h_) h_.destroy();
    }
    py::object to_python() &&;

private:
    std::coroutine_handle<promise_type> h_;
};

// `co_await kv::await(obj)` reads better at call sites than a bare co_await.
inline py::object await(py::object obj) { return obj; }

// `co_await kv::anext(it)`: the next item of a Python async iterator, or a
// null object once it is exhausted (no exception on the normal end).
struct NextItem {
    py::object awaitable;
};
NextItem anext(py::handle async_iterator);

// ---------------------------------------------------------------- classes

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

// Inside a catch block: sets the pending Python error from the C++ exception
// in flight (a Python error as it was, pybind11's builtin exceptions as their
// Python types, anything else as RuntimeError). A thread the finalizing
// interpreter ends is parked there instead.
void set_python_error() noexcept;

// First thing in a catch-all handler that calls Python before rethrowing: a
// thread the finalizing interpreter ends (it no longer holds the GIL) goes on
// unwinding untouched, `catch (...) { kv::pass_if_ended(); cleanup; throw; }`.
inline void pass_if_ended() {
    if (refs::exiting.load(std::memory_order_relaxed) && !refs::held()) throw;
}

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

// ---------------------------------------------------------------- imports

// `from module import name`: a submodule is imported when needed, and a
// missing name raises ImportError, as the statement does.
py::object import_from(const char* module, const char* name);

// ---------------------------------------------------------------- collaborators

// A Python text interned once and kept for the process's life: attribute
// names on hot paths, e.g. `static PyObject* const n = kv::interned("x");`.
inline PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// One instance of T per process, built on first use and never destroyed, so
// it outlives the interpreter's teardown: a module's struct of interned names,
// e.g. `struct Names { PyObject* x = kv::interned("x"); };` read as
// `kv::names<Names>().x`. First called with the GIL held; T's constructor must
// not release it.
template <class T>
const T& names() {
    static const T* const n = new T();
    return *n;
}

// ---------------------------------------------------------------- wiring
//
// A module's collaborators are declared once each, at namespace scope of its
// file, in the order they are needed; the first line of the module's init,
// `kv::wire(m)`, binds them all, so no init code can reach an unbound one:
//
//   kv::Collaborator grpc{"grpc", "grpc", kv::whole};                  // import grpc
//   kv::Collaborator api_v1{"api_v1", "kavrel.proto.kavrel.v1", "main_pb2"};
//   kv::Collaborator logger{kv::own_logger};                          // get_logger(<module>)
//   kv::Collaborator<py::object(PyObject*)> Deserializer{             // ... and its C++ entry point
//       "Deserializer", "kavrel.utils.deserializer", "Deserializer", "_c_deserialize"};
//   kv::Part DataType{api_v1, "DataType"};        // api_v1.DataType as bound at load
//   kv::Method update{State, "update"};           // State.update as the class defines it
//   kv::Setting MAX_WAITING{"MAX_WAITING", 10000}; // a setting read at call time, and its default
//   kv::Own Deserializer{"Deserializer"};         // a value of the module's own (see Own)
//
// Each entry sets the module attribute (tests may replace it), keeps the module
// and the interned name, so that `get()` costs one dictionary probe, and
// remembers the value bound at load. One question tells a hot path whether it
// may call C++ directly: `original()`, true while nothing replaced what was
// bound at load (the module attribute; for a Method, the function on the class
// or the instance). Handles are named as the attribute they bind. Every
// reference is kept for the process's life, like the module's own.

// A declaration wire() binds; the handles below are its kinds.
class Wired {
public:
    Wired(const Wired&) = delete;
    Wired& operator=(const Wired&) = delete;
    virtual void bind(py::module_ m) = 0;

protected:
    Wired();  // joins this file's table, in declaration order
    ~Wired() = default;
};

// Binds the collaborators declared in this module's files: the first line of
// its init. Declarations from shared headers come first, in include order. An
// init that failed runs again at the next import and binds them all afresh.
void wire(py::module_ m);

// `from` slot of a declaration that imports the module itself.
inline constexpr const char* whole = nullptr;
// The module's own logger, `kavrel.utils.logger.get_logger(<module name>)`,
// bound as `logger`.
struct OwnLogger {};
inline constexpr OwnLogger own_logger{};

// A collaborator: a name of this module bound at load to `from module import
// name` (or the module itself), optionally with the C++ entry point F that
// `module` offers under `capsule` (see offer/take), which a hot path calls
// while original() holds.
template <class F = void>
class Collaborator : public Wired {
public:
    Collaborator(const char* attr, const char* module, const char* name, const char* capsule = nullptr)
        : attr_(attr), module_name_(module), from_(name), capsule_(capsule) {}
    explicit Collaborator(OwnLogger) : attr_("logger") {}

    // The attribute's current value, with AttributeError when it is gone.
    py::object get() const {
        PyObject* v = PyObject_GetAttr(module_, name_);
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
    // True while the attribute still holds the value bound at load.
    bool original() const { return PyDict_GetItem(PyModule_GetDict(module_), name_) == original_; }
    // The value bound at load (borrowed, kept for good).
    PyObject* at_load() const { return original_; }
    // The interned attribute name, and the module that holds it.
    PyObject* name() const { return name_; }
    PyObject* module() const { return module_; }
    // The offered C++ entry point.
    F* fast() const
        requires(!std::is_void_v<F>)
    {
        return reinterpret_cast<F*>(fast_);
    }

    void bind(py::module_ m) override;

protected:
    // Binds the handle to m.<attr>, without setting it: nothing is bound at
    // load yet.
    void attach(py::module_ m) {
        PyObject* name = interned(attr_);
        module_ = m.inc_ref().ptr();
        name_ = name;
        original_ = nullptr;
    }
    // Binds the handle to m.<attr> = value.
    void adopt(py::module_ m, py::object value) {
        m.attr(attr_) = value;
        attach(std::move(m));
        original_ = value.release().ptr();
    }

private:
    friend class Part;
    friend class Method;
    const char* attr_;
    const char* module_name_ = nullptr;
    const char* from_ = nullptr;
    const char* capsule_ = nullptr;
    PyObject* module_ = nullptr;
    PyObject* name_ = nullptr;
    PyObject* original_ = nullptr;
    void* fast_ = nullptr;
};
Collaborator(const char*, const char*, const char*) -> Collaborator<void>;
Collaborator(const char*, const char*, const char*, const char*) -> Collaborator<void>;
Collaborator(OwnLogger) -> Collaborator<void>;

namespace detail {
// The value of one declaration; `fast` gets the capsule's pointer when one is named.
py::object collaborator_value(py::module_ m, const char* module, const char* from, const char* capsule,
                              void** fast);
}  // namespace detail

template <class F>
void Collaborator<F>::bind(py::module_ m) {
    void* fast = nullptr;
    py::object value = detail::collaborator_value(m, module_name_, from_, capsule_, &fast);
    fast_ = fast;
    adopt(m, std::move(value));
}

// A setting the module reads at call time from its attribute (users and tests
// may set it), with its default: `kv::Setting MAX_WAITING{"MAX_WAITING", 10000};`.
template <class T>
class Setting : public Collaborator<> {
public:
    Setting(const char* attr, T value) : Collaborator<>(attr, nullptr, nullptr), value_(value) {}
    void bind(py::module_ m) override { adopt(m, py::cast(value_)); }

private:
    T value_;
};

// A name the module binds to a value of its own, declared and read like a
// collaborator: made at load by `make(m)`, in declaration order,
//   kv::Own managers{"managers", [](py::module_) { return ...WeakSet(); }};
// or, for what the init builds (a class, a function), bound once it is built:
//   kv::Own Deserializer{"Deserializer"};  ...  Deserializer.built(cls);
// Until then get() reads the attribute, whatever set it.
class Own : public Collaborator<> {
public:
    explicit Own(const char* attr) : Collaborator<>(attr, nullptr, nullptr) {}
    Own(const char* attr, py::object (*make)(py::module_)) : Collaborator<>(attr, nullptr, nullptr), make_(make) {}

    void bind(py::module_ m) override {
        if (make_)
            adopt(m, make_(m));
        else
            attach(m);
    }
    // Binds the module's attribute to what the init built.
    void built(py::object value) { adopt(py::reinterpret_borrow<py::module_>(module()), std::move(value)); }
    // Sets the module's attribute (a flag the module writes); original() then
    // tells whether it still holds the value bound at load.
    void set(py::handle value) const {
        if (PyObject_SetAttr(module(), name(), value.ptr()) < 0) throw py::error_already_set();
    }

private:
    py::object (*make_)(py::module_) = nullptr;
};

// An attribute of a collaborator's value as bound at load, e.g. a schema's
// message class, or a dotted path ("aio.EOF"): a hot path uses it while the
// owner is original().
class Part : public Wired {
public:
    template <class F>
    Part(const Collaborator<F>& owner, const char* name) : owner_(&owner.original_), name_(name) {}
    PyObject* ptr() const { return value_; }
    PyTypeObject* type() const { return reinterpret_cast<PyTypeObject*>(value_); }
    void bind(py::module_) override;

private:
    PyObject* const* owner_;
    const char* name_;
    PyObject* value_ = nullptr;
};

// A method as a class defines it: `original(obj)` is true while `obj` is an
// instance of exactly that class and `obj.<name>` still reaches that function,
// replaced neither on the class nor on the instance. Declared with the
// collaborator that holds the class, or, for a class of this module, bound
// with bind_class(cls) once the class is built.
class Method : public Wired {
public:
    template <class F>
    Method(const Collaborator<F>& owner, const char* name) : owner_(&owner.original_), name_text_(name) {}
    explicit Method(const char* name) : name_text_(name) {}

    bool original(PyObject* obj) const {
        if (Py_TYPE(obj) != type_) return false;
        PyObject* bound = PyObject_GetAttr(obj, name_);
        if (!bound) throw py::error_already_set();
        bool own = PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == fn_ && PyMethod_GET_SELF(bound) == obj;
        Py_DECREF(bound);
        return own;
    }
    void bind(py::module_) override;
    void bind_class(py::handle cls);

private:
    PyObject* const* owner_ = nullptr;
    const char* name_text_;
    PyTypeObject* type_ = nullptr;
    PyObject* name_ = nullptr;
    PyObject* fn_ = nullptr;
};

// C++ entry points a module offers others for their hot paths, carried by a
// capsule attribute of the offering module: `offer(m, "_c_serialize", &f)`
// there, a Collaborator naming the capsule here (or `take<decltype(f)>(module,
// "_c_serialize")`). The name must be a literal (the capsule keeps the pointer).
template <class T>
void offer(py::module_ m, const char* name, T* target) {
    m.attr(name) = py::capsule(const_cast<void*>(reinterpret_cast<const void*>(target)), name);
}
void* take_pointer(py::handle module, const char* name);
template <class T>
T* take(py::handle module, const char* name) {
    return reinterpret_cast<T*>(take_pointer(module, name));
}

// ---------------------------------------------------------------- threads

// Starts a threading.Thread running `body` (with the GIL held; release it
// around blocking work, e.g. with kv::sleep).
py::object start_thread(std::function<void()> body, bool daemon, const std::string& name = "");
// Submits `body` to a concurrent.futures executor; returns the future.
py::object submit(py::handle executor, std::function<py::object()> body);
// time.sleep: releases the GIL while sleeping, and at interpreter exit lets
// the thread end the way a Python thread does.
void sleep(double seconds);
// fn(*args, **kwargs) for calls that may release the GIL on a daemon thread
// (sleeps, I/O, logging). When the interpreter ends the thread inside the call
// at exit, the thread parks there for good instead of unwinding through C++
// frames whose destructors would touch Python objects without the GIL.
py::object blocking_call(py::handle fn, py::handle args = py::tuple(), py::handle kwargs = py::handle());

// Takes the GIL back after PyEval_SaveThread; a daemon thread that the
// finalizing interpreter ends here parks for good instead of unwinding.
void restore_gil(PyThreadState* state);

// Marks the span of a thread started by start_thread where it is parked
// safely if the interpreter ends it (a guarded call); at exit, the thread
// parks for good on either side of it instead.
void leave_python();
void enter_python();

// Runs `body` with the GIL released; `body` must not touch Python.
template <class F>
void without_gil(F&& body) {
    leave_python();
    PyThreadState* state = PyEval_SaveThread();
    auto back = on_exit([state]() noexcept {
        restore_gil(state);
        enter_python();
    });
    body();
}

// Runs `body` holding `lock`, never waiting for the lock with the GIL held (a
// holder may need the GIL to finish). `body` must not touch Python: it may run
// with the GIL released.
template <class Lock, class F>
void with_lock(Lock& lock, F&& body) {
    if (lock.try_lock()) {
        std::lock_guard<Lock> guard(lock, std::adopt_lock);
        body();
        return;
    }
    without_gil([&] {
        std::lock_guard<Lock> guard(lock);
        body();
    });
}

}  // namespace kv

namespace pybind11::detail {
template <>
struct type_caster<kv::Task> {
    PYBIND11_TYPE_CASTER(kv::Task, const_name("Coroutine"));
    type_caster() : value(std::coroutine_handle<kv::Task::promise_type>{}) {}
    bool load(handle, bool) { return false; }
    static handle cast(kv::Task&& t, return_value_policy, handle) {
        return std::move(t).to_python().release();
    }
};
template <>
struct type_caster<kv::AsyncGen> {
    PYBIND11_TYPE_CASTER(kv::AsyncGen, const_name("AsyncGenerator"));
    type_caster() : value(std::coroutine_handle<kv::AsyncGen::promise_type>{}) {}
    bool load(handle, bool) { return false; }
    static handle cast(kv::AsyncGen&& t, return_value_policy, handle) {
        return std::move(t).to_python().release();
    }
};
}  // namespace pybind11::detail
