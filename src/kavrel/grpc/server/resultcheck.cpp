// The servicer's check of a simulator's results: the form of each result,
// the type of each part of Step's, Make's time limit and specification
// fields, a space's type, and the naming of a call that failed on what the
// simulator returned.
//
// A result of the wrong form fails where it is used; on that failure path the
// error is raised again, chained, naming the simulator's method and the form
// the contract gives it.
#include "simgateway.hpp"

#include <string>

namespace simgateway {

namespace {

// A text as an error shows it: cut short.
std::string cut(std::string text) {
    constexpr size_t longest = 200;
    return text.size() <= longest ? text : text.substr(0, longest) + "...";
}

// A value as an error names it: its repr, cut short.
std::string shown(py::handle value) { return cut(py::repr(value)); }

// The simulator's class, as its author wrote it.
std::string simulator_name(py::handle self) {
    return py::str(py::type::of(self.attr("_server_impl")).attr("__qualname__"));
}

// `type(error)(message)` raised from `cause` (or alone), as `raise ... from cause`.
[[noreturn]] void raise_named(py::handle type, const std::string& message, py::error_already_set* cause) {
    if (!cause) kv::raise(type, message);
    py::raise_from(*cause, type.ptr(), message.c_str());
    throw py::error_already_set();
}

bool refused(py::handle value) {
    try {
        serialize(value);
        return false;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

// The place in `value` (refused by the codec) of the part it refuses:
// "info['dist']", "observation[1]"; `at` itself when the refusal is not inside.
std::string refused_part(py::handle value, std::string at, py::object& part) {
    part = py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            if (refused(item.second))
                return refused_part(item.second, at + "[" + std::string(py::repr(item.first)) + "]", part);
    } else if (PyTuple_Check(value.ptr())) {
        py::tuple items = py::reinterpret_borrow<py::tuple>(value);
        for (size_t i = 0; i < items.size(); ++i)
            if (refused(items[i])) return refused_part(items[i], at + "[" + std::to_string(i) + "]", part);
    }
    return at;
}

// The conversion that makes a refused NumPy scalar one the wire carries.
std::string remedy_for(py::handle part) {
    if (!py::isinstance(part, np.get().attr("generic"))) return {};
    if (py::isinstance(part, np.get().attr("integer"))) return " (convert NumPy integers with int())";
    return " (convert NumPy scalars with float() or bool())";
}

// A value of `method`'s result ("observation" or "info") that the codec
// refused with `e`: raised again naming the method, the value, where in it,
// and what to do.
[[noreturn]] void raise_unencodable(py::handle self, const char* method, const char* which, py::handle value,
                                    py::error_already_set& e) {
    py::object part;
    std::string at = refused_part(value, which, part);
    std::string message = simulator_name(self) + "." + method + " returned " + kv::with_article(which) +
                          " that the wire cannot carry";
    if (at != which) message += ", at " + at;
    message += ": " + std::string(py::str(e.value()));
    message += remedy_for(part);
    raise_named(e.type(), message, &e);
}

// A part as an error shows it: an array as it prints ("[0.5]"), else its repr.
std::string part_shown(py::handle value) {
    if (py::isinstance(value, np.get().attr("ndarray"))) return cut(py::str(value));
    return shown(value);
}

// A NumPy scalar's dtype kind ('b', 'i', 'u', 'f', ...), 0 for anything else.
char numpy_kind(py::handle value) {
    if (!py::isinstance(value, np.get().attr("generic"))) return 0;
    std::string kind = py::str(value.attr("dtype").attr("kind"));
    return kind.empty() ? 0 : kind[0];
}

// One element, as float() or bool() takes it: a NumPy scalar or an array of one.
bool single(py::handle value) {
    if (numpy_kind(value)) return true;
    return py::isinstance(value, np.get().attr("ndarray")) && py::int_(value.attr("size")).cast<long long>() == 1;
}

[[noreturn]] void raise_part(py::handle self, const char* method, const std::string& part, py::handle value,
                             const std::string& must, const char* remedy) {
    std::string message = simulator_name(self) + "." + method + " returned " + part + " of type " +
                          kv::type_name(value) + " (" + part_shown(value) + "): it must be " + must;
    if (remedy) message += std::string("; use ") + remedy;
    kv::raise(PyExc_TypeError, message);
}

constexpr const char* reset_form = "(observation, info)";

// The wire carries a whole number of steps or none: anything else (2.5, "10",
// True, 0) would be dropped on the way and episodes would never end.
void check_time_limit(py::handle self, py::handle limit) {
    PyObject* v = limit.ptr();
    if (v == Py_None) return;
    char kind = numpy_kind(limit);
    bool whole = (PyLong_Check(v) && !PyBool_Check(v)) || kind == 'i' || kind == 'u';
    if (whole && py::reinterpret_borrow<py::object>(limit) > py::int_(0)) return;
    kv::raise(whole ? PyExc_ValueError : PyExc_TypeError,
              simulator_name(self) + ".Make returned max_episode_steps=" + shown(limit) +
                  ": it must be a positive whole number or None");
}

}  // namespace

// ---------------------------------------------------------------- failed calls, named

// An error whose str() raises cannot be reported (grpc's own report of it
// fails and the call never ends): raised again naming its type.
void name_unprintable(py::handle self, const char* method, py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) return;
    PyObject* text = PyObject_Str(e.value().ptr());
    if (text) {
        Py_DECREF(text);
        return;
    }
    py::error_already_set str_error;  // taken off the interpreter
    raise_named(PyExc_RuntimeError, simulator_name(self) + "." + method + " raised " + kv::type_name(e.value()) +
                                        ", whose str() raised " + kv::type_name(str_error.value()),
                &e);
}

void name_plain_def(py::handle self, const char* method, py::handle pending, py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) || kv::truth(isawaitable.get()(pending))) return;
    raise_named(PyExc_TypeError,
                simulator_name(self) + "." + method + " must be an async def: it returned " +
                    kv::with_article(kv::type_name(pending)) + ", not an awaitable",
                &e);
}

void name_unencodable(py::handle self, const char* method, py::handle observation, py::handle info,
                      py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) return;
    if (refused(observation)) raise_unencodable(self, method, "observation", observation, e);
    if (refused(info)) raise_unencodable(self, method, "info", info, e);
}

// ---------------------------------------------------------------- Step's result

[[noreturn]] void raise_form(py::handle self, const char* method, const char* form, py::handle result,
                             py::error_already_set* cause) {
    std::string got = kv::type_name(result);
    if (PyTuple_Check(result.ptr()) || PyList_Check(result.ptr())) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(result.ptr());
        got = kv::with_article(got) + " of " + std::to_string(n) + (n == 1 ? " value" : " values");
    }
    raise_named(PyExc_TypeError,
                simulator_name(self) + "." + method + " must return " + form + ", not " + got + ": " + shown(result),
                cause);
}

// What the wire carries as a reward: a number (a Python or NumPy integer or
// real; a truth value counts as one), or None for none.
void check_reward(py::handle self, py::handle reward) {
    PyObject* r = reward.ptr();
    if (PyFloat_Check(r) || PyLong_Check(r)) return;
    char kind = numpy_kind(reward);
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return;
    bool convertible = PyUnicode_Check(r) || (single(reward) && kind != 'c');
    raise_part(self, "Step", "a reward", reward, "a number", convertible ? "float()" : nullptr);
}

// What the wire carries as terminated or truncated: a truth value (Python's,
// NumPy's, or an integer), or None for none.
void check_flag(py::handle self, const char* part, py::handle flag) {
    if (PyLong_Check(flag.ptr())) return;
    char kind = numpy_kind(flag);
    if (kind == 'b' || kind == 'i' || kind == 'u') return;
    // bool('False') is True: no remedy for a text.
    bool convertible = PyFloat_Check(flag.ptr()) || single(flag);
    raise_part(self, "Step", part, flag, "True or False", convertible ? "bool()" : nullptr);
}

void check_info(py::handle self, const char* method, py::handle info) {
    if (!PyDict_Check(info.ptr())) raise_part(self, method, "an info", info, "a dict", nullptr);
}

// ---------------------------------------------------------------- the other results

// A pair as a tuple or a list: an array of two would pass as one (an
// observation alone, read as two values).
std::pair<py::object, py::object> reset_items(py::handle self, py::handle result) {
    if (!(PyTuple_Check(result.ptr()) || PyList_Check(result.ptr())) || PySequence_Fast_GET_SIZE(result.ptr()) != 2)
        raise_form(self, "Reset", reset_form, result, nullptr);
    py::object observation = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(result.ptr(), 0));
    py::object info = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(result.ptr(), 1));
    check_info(self, "Reset", info);
    return {observation, info};
}

// Only an environment specification goes out as one: anything else would
// reach the trainer as a value it cannot read.
void check_spec(py::handle self, py::handle spec) {
    int is_spec = PyObject_IsInstance(spec.ptr(), EnvSpec.get().ptr());
    if (is_spec < 0) throw py::error_already_set();
    if (!is_spec)
        kv::raise(PyExc_TypeError, simulator_name(self) + ".Make must return a gymnasium EnvSpec, not " +
                                       kv::type_name(spec) + ": " + shown(spec));
    check_time_limit(self, spec.attr("max_episode_steps"));
}

void name_unencodable_spec(py::handle self, py::handle spec, py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) return;
    for (const char* field : codec::envspec_fields) {
        py::object value = spec.attr(field);
        if (!refused(value)) continue;
        py::object part;
        std::string at = refused_part(value, field, part);
        raise_named(e.type(),
                    simulator_name(self) + ".Make returned an EnvSpec whose " + at +
                        " the wire cannot carry: " + std::string(py::str(e.value())) + remedy_for(part),
                    &e);
    }
}

// Only a gymnasium space goes out as one: anything else would reach the
// wrapping, which prints it and names only an internal type.
void check_space(py::handle self, const char* method, py::handle space) {
    int is_space = PyObject_IsInstance(space.ptr(), GymSpace.get().ptr());
    if (is_space < 0) throw py::error_already_set();
    if (!is_space)
        kv::raise(PyExc_TypeError, simulator_name(self) + "." + method + " must return a gymnasium Space, not " +
                                       kv::type_name(space) + ": " + shown(space));
}

void name_unencodable_space(py::handle self, const char* method, py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) return;
    raise_named(e.type(),
                simulator_name(self) + "." + method + " returned a space that the wire cannot carry: " +
                    std::string(py::str(e.value())),
                &e);
}

}  // namespace simgateway
