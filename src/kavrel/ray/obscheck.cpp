// The environment's observation check: every observation from Reset and Step
// against the declared observation space, as gymnasium's `contains` sees it.
#include "simenv.hpp"

#include <memory>
#include <string>
#include <vector>

using namespace pybind11::literals;

namespace simenv {

namespace {

// An observation that does not fit the declared space would fail far from its
// cause (in the policy's first layer, or RLlib's occasional check). Each one is
// checked where it arrives, for what is cheap to see, and as gymnasium's own
// `contains` sees it: an array's shape (what is not an array yet, as it would
// be made one), an integer within a Discrete, the keys of a Dict and the
// length of a Tuple (which takes a list or an array too), all the way down.
// Nothing else of a Box (bounds, dtype) is looked at.

struct Names {
    PyObject* shape = kv::interned("shape");
    PyObject* dtype = kv::interned("dtype");
    PyObject* kind = kv::interned("kind");
    PyObject* observation_space = kv::interned("observation_space");
    PyObject* observation_fit = kv::interned("_observation_fit");
    PyObject* check_observations = kv::interned("_check_observations");
};

const Names& names() { return kv::names<Names>(); }

// What an observation must be to fit one space, worked out once per space.
struct Fit {
    // box: an array, or what numpy makes one of with the space's dtype;
    // multi (MultiDiscrete, MultiBinary): an array, or a sequence made one.
    enum Kind { anything, box, multi, integer, mapping, sequence } kind = anything;
    py::object space;
    bool enabled = true;            // the environment's own setting (see construct)
    py::object ndarray, generic;    // numpy's array and scalar types
    py::object sequence_type;       // multi: collections.abc.Sequence
    py::object dtype;               // box
    std::vector<Py_ssize_t> shape;  // box, multi
    long long start = 0, n = 0;     // integer: start <= value < start + n
    std::vector<py::object> keys;   // mapping, in the space's order
    std::vector<Fit> items;         // mapping (one per key) and sequence
};

Fit fit_of(py::handle space) {
    Fit fit;
    fit.space = py::reinterpret_borrow<py::object>(space);
    py::object numpy = np.get();
    fit.ndarray = numpy.attr("ndarray");
    fit.generic = numpy.attr("generic");
    py::object kinds = spaces.get();
    if (py::isinstance(space, kinds.attr("Discrete"))) {
        fit.kind = Fit::integer;
        fit.start = py::int_(space.attr("start")).cast<long long>();
        fit.n = py::int_(space.attr("n")).cast<long long>();
    } else if (py::isinstance(space, kinds.attr("Box")) || py::isinstance(space, kinds.attr("MultiDiscrete")) ||
               py::isinstance(space, kinds.attr("MultiBinary"))) {
        fit.kind = py::isinstance(space, kinds.attr("Box")) ? Fit::box : Fit::multi;
        fit.dtype = space.attr("dtype");
        if (fit.kind == Fit::multi) fit.sequence_type = py::module_::import("collections.abc").attr("Sequence");
        for (py::handle d : space.attr("shape")) fit.shape.push_back(d.cast<Py_ssize_t>());
    } else if (py::isinstance(space, kinds.attr("Dict"))) {
        fit.kind = Fit::mapping;
        for (auto item : py::dict(space.attr("spaces"))) {
            fit.keys.push_back(py::reinterpret_borrow<py::object>(item.first));
            fit.items.push_back(fit_of(item.second));
        }
    } else if (py::isinstance(space, kinds.attr("Tuple"))) {
        fit.kind = Fit::sequence;
        for (py::handle sub : space.attr("spaces")) fit.items.push_back(fit_of(sub));
    }
    return fit;
}

std::string shape_text(const std::vector<Py_ssize_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

std::string article_type(py::handle value) { return kv::with_article(kv::type_name(value)); }

bool is_instance(PyObject* value, const py::object& type) {
    return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type.ptr()));
}

py::object attr_of(PyObject* value, PyObject* name) {
    PyObject* got = PyObject_GetAttr(value, name);
    if (!got) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(got);
}

// `make(value).shape`, or None when numpy cannot make an array of the value
// (a ragged list, a text that is no number): gymnasium's contains is false there.
template <class Make>
py::object made_shape(Make make) {
    try {
        return make().attr("shape");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
}

// The shape the value has as an observation of `fit` (a Box or a Multi*
// space), None when it is no array there.
py::object shape_of(const Fit& fit, PyObject* value) {
    if (is_instance(value, fit.ndarray)) return attr_of(value, names().shape);
    py::handle v(value);
    if (fit.kind == Fit::box) {
        if (PyLong_Check(value) || PyFloat_Check(value)) return py::tuple();
        return made_shape([&] { return np.get().attr("asarray")(v, "dtype"_a = fit.dtype); });
    }
    // A sequence is made an array; anything else (a number, a NumPy scalar) is no array.
    int is_sequence = PyObject_IsInstance(value, fit.sequence_type.ptr());
    if (is_sequence < 0) throw py::error_already_set();
    if (!is_sequence) return py::none();
    return made_shape([&] { return np.get().attr("array")(v); });
}

bool same_shape(py::handle dims, const std::vector<Py_ssize_t>& shape) {
    if (!PyTuple_Check(dims.ptr()) || PyTuple_GET_SIZE(dims.ptr()) != Py_ssize_t(shape.size())) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        Py_ssize_t d = PyLong_AsSsize_t(PyTuple_GET_ITEM(dims.ptr(), i));
        if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (d != shape[i]) return false;
    }
    return true;
}

std::string keys_text(py::handle keys) {
    py::list sorted = kv::builtin("sorted")(keys, "key"_a = kv::builtin("str"));
    return py::repr(sorted);
}

// A Discrete's value: a Python integer, or a NumPy integer scalar or 0-d
// integer array; else null.
py::object integer_of(const Fit& fit, PyObject* value) {
    if (PyLong_Check(value)) return py::reinterpret_borrow<py::object>(value);
    if (!is_instance(value, fit.ndarray) && !is_instance(value, fit.generic)) return {};
    std::string kind = py::str(attr_of(attr_of(value, names().dtype).ptr(), names().kind));
    if (kind != "i" && kind != "u") return {};
    py::object dims = attr_of(value, names().shape);
    if (!PyTuple_Check(dims.ptr()) || PyTuple_GET_SIZE(dims.ptr()) != 0) return {};
    PyObject* index = PyNumber_Index(value);
    if (!index) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(index);
}

// The items of a Tuple's value: a tuple's, a list's, or an array's along its
// first axis; null when it has none.
py::object items_of(const Fit& fit, PyObject* value) {
    if (PyTuple_Check(value) || PyList_Check(value)) return py::reinterpret_borrow<py::object>(value);
    if (!is_instance(value, fit.ndarray)) return {};
    PyObject* items = PySequence_Tuple(value);
    if (!items) {  // a 0-d array cannot be iterated
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(items);
}

// Why `value` does not fit, empty when it does. `path` learns where, inside
// the observation, the first misfit is.
std::string misfit(const Fit& fit, PyObject* value, std::string& path) {
    switch (fit.kind) {
    case Fit::anything:
        return {};
    case Fit::box:
    case Fit::multi: {
        py::object dims = shape_of(fit, value);
        if (dims.is_none()) return "is " + article_type(value) + ", not an array of shape " + shape_text(fit.shape);
        if (same_shape(dims, fit.shape)) return {};
        return "has shape " + text(dims) + ", not " + shape_text(fit.shape);
    }
    case Fit::integer: {
        py::object index = integer_of(fit, value);
        if (!index) return "is " + article_type(value) + ", not an integer";
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // In 128 bits: v - start overflows 64 (sys.maxsize against a start of -1).
        if (!overflow && v >= fit.start && __int128(v) - fit.start < fit.n) return {};
        py::object last = py::int_(fit.start) + py::int_(fit.n) - py::int_(1);
        return "is " + std::string(py::str(index)) + ", not in " + std::to_string(fit.start) + ".." + text(last);
    }
    case Fit::mapping: {
        if (!PyDict_Check(value)) return "is " + article_type(value) + ", not a dict";
        bool same_keys = PyDict_GET_SIZE(value) == Py_ssize_t(fit.keys.size());
        for (size_t i = 0; same_keys && i < fit.keys.size(); ++i) {
            PyObject* item = PyDict_GetItemWithError(value, fit.keys[i].ptr());
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                same_keys = false;
                break;
            }
            std::string why = misfit(fit.items[i], item, path);
            if (!why.empty()) {
                path = "[" + std::string(py::repr(fit.keys[i])) + "]" + path;
                return why;
            }
        }
        if (same_keys) return {};
        py::list expected;
        for (const py::object& key : fit.keys) expected.append(key);
        return "has the keys " + keys_text(py::handle(value)) + ", not " + keys_text(expected);
    }
    case Fit::sequence: {
        py::object items = items_of(fit, value);
        if (!items) return "is " + article_type(value) + ", not a tuple";
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        if (n != Py_ssize_t(fit.items.size()))
            return "has " + std::to_string(n) + " items, not " + std::to_string(fit.items.size());
        PyObject** each = PySequence_Fast_ITEMS(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::string why = misfit(fit.items[i], each[i], path);
            if (!why.empty()) {
                path = "[" + std::to_string(i) + "]" + path;
                return why;
            }
        }
        return {};
    }
    }
    return {};
}

// The fit of the environment's observation space, kept beside it in a capsule
// and worked out again when the space is replaced.
py::capsule observation_fit(py::handle self) {
    py::object space = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), names().observation_space));
    if (!space) throw py::error_already_set();
    PyObject* kept = PyObject_GetAttr(self.ptr(), names().observation_fit);
    if (kept) {
        py::capsule held = py::reinterpret_steal<py::capsule>(kept);
        if (held.get_pointer<Fit>()->space.is(space)) return held;
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    auto fit = std::make_unique<Fit>(fit_of(space));
    fit->enabled = kv::truth(py::getattr(self, names().check_observations, py::bool_(true)));
    py::capsule held(fit.release(), [](void* p) { delete static_cast<Fit*>(p); });
    if (PyObject_SetAttr(self.ptr(), names().observation_fit, held.ptr()) < 0) throw py::error_already_set();
    return held;
}

}  // namespace

// An observation that `call` returned, checked against the observation space
// unless the module's setting or the environment's own (from its
// configuration, where the trainers carry the driver's setting) is off.
void check_observation(py::handle self, py::handle observation, const char* call) {
    if (!CHECK_OBSERVATIONS.original() && !kv::truth(CHECK_OBSERVATIONS.get())) return;
    py::capsule held = observation_fit(self);  // kept alive while the check runs
    const Fit& fit = *held.get_pointer<Fit>();
    if (!fit.enabled) return;
    std::string path;
    std::string why = misfit(fit, observation.ptr(), path);
    if (why.empty()) return;
    std::string where = path.empty() ? "the observation" : "observation" + path;
    kv::raise(PyExc_ValueError, "Simulator " + text(self.attr("sim_id")) + " (" +
                                    text(py::getattr(self, "sim_address", py::none())) + "): " + call +
                                    " returned an observation that does not fit the observation space " +
                                    text(py::repr(fit.space)) + ": " + where + " " + why);
}

// The first part of `space` that RLlib has no model for (a Text, a Sequence
// or a Graph, alone or inside a Dict or a Tuple); None when there is none.
py::object untrainable_part(py::handle space) {
    py::object kinds = spaces.get();
    for (const char* kind : {"Text", "Sequence", "Graph"})
        if (py::isinstance(space, kinds.attr(kind))) return py::reinterpret_borrow<py::object>(space);
    py::object parts;
    if (py::isinstance(space, kinds.attr("Dict"))) parts = space.attr("spaces").attr("values")();
    else if (py::isinstance(space, kinds.attr("Tuple"))) parts = space.attr("spaces");
    else return py::none();
    for (py::handle part : parts) {
        py::object found = untrainable_part(part);
        if (!found.is_none()) return found;
    }
    return py::none();
}

void refuse_untrainable(py::handle self, py::handle space) {
    py::object part = untrainable_part(space);
    if (part.is_none()) return;
    std::string message = "Simulator " + text(self.attr("sim_id")) + " (" +
                          text(py::getattr(self, "sim_address", py::none())) +
                          "): RLlib cannot train on the observation space " + text(py::repr(space));
    if (!part.is(space)) message += ", which holds " + text(py::repr(part));
    kv::raise(PyExc_ValueError, message + ": a " + kv::type_name(part) +
                                    " observation has no model in RLlib (give the policy a Box, Discrete, "
                                    "MultiDiscrete, MultiBinary, Dict or Tuple of them)");
}

}  // namespace simenv
