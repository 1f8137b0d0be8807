// Wiring: a module's collaborators, settings and values of its own, declared
// once each and bound by kv::wire in its init; C++ entry points between
// modules (offer/take); imports.
#pragma once

#include "kv/errors.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>

namespace py = pybind11;

namespace kv {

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
// It also installs the module's exit hook (see exit.hpp): functions, classes
// and threads are refused until it has run.
void wire(py::module_ m);

namespace detail {
// Raises the RuntimeError for a declaration `attr` read before its module was
// wired (only where the handle would read null: never on a wired path).
[[noreturn]] void unbound(const char* attr);
// Raises that RuntimeError for `what`, made before this module was wired.
void require_wired(const std::string& what);
}  // namespace detail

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
        PyObject* v = PyObject_GetAttr(module(), name_);
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
    // True while the attribute still holds the value bound at load.
    bool original() const { return PyDict_GetItem(PyModule_GetDict(module()), name_) == original_; }
    // The value bound at load (borrowed, kept for good).
    PyObject* at_load() const {
        if (!module_) [[unlikely]]
            detail::unbound(attr_);
        return original_;
    }
    // The interned attribute name, and the module that holds it.
    PyObject* name() const { return name_; }
    PyObject* module() const {
        if (!module_) [[unlikely]]
            detail::unbound(attr_);
        return module_;
    }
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
    PyObject* ptr() const {
        if (!value_) [[unlikely]]
            detail::unbound(name_);
        return value_;
    }
    PyTypeObject* type() const { return reinterpret_cast<PyTypeObject*>(ptr()); }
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


}  // namespace kv
