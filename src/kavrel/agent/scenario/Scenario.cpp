// One step of a skill's curriculum: named variables (range, choice or fixed
// entries) that a simulator samples to set up its episodes, the noise added to
// range draws, and the reward threshold at which the curriculum moves on.
#include "kv.hpp"

#include <cmath>
#include <vector>

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator np{"np", "numpy", kv::whole};
kv::Collaborator spaces{"spaces", "gymnasium.spaces", kv::whole};
kv::Collaborator json{"json", "json", kv::whole};
kv::Collaborator MessageToJson{"MessageToJson", "google.protobuf.json_format", "MessageToJson"};
kv::Collaborator RangeScenario{"RangeScenario", "kavrel.agent.scenario.RangeScenario", "RangeScenario"};
kv::Collaborator ChoiceScenario{"ChoiceScenario", "kavrel.agent.scenario.ChoiceScenario", "ChoiceScenario"};
kv::Collaborator FixedScenario{"FixedScenario", "kavrel.agent.scenario.FixedScenario", "FixedScenario"};

// This module's own class, read at call time (a replaced one is used).
kv::Own Scenario{"Scenario"};

const char* const backwards_message = "Space declaration is backwards! Please order values from least to greatest";

bool greater(py::handle a, py::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT);
    if (!r) throw py::error_already_set();
    return kv::truth(py::reinterpret_steal<py::object>(r));
}

bool is_instance(py::handle value, py::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

std::string text_of(py::handle value) { return py::str(py::repr(value)); }

// A range bound travels as a 32-bit real: refuse one that would not arrive finite.
void check_range_bounds(py::handle key, py::handle low, py::handle high) {
    for (py::handle bound : {low, high}) {
        double d = PyFloat_AsDouble(bound.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!std::isfinite(static_cast<float>(d)))
            kv::raise(PyExc_ValueError, "Scenario variable " + text_of(key) + ": range bound " + text_of(bound) +
                                            " is not a finite 32-bit real");
    }
}

// gymnasium's Box takes no Python truth value as a bound; it takes their integers.
py::object bound(py::handle v) {
    if (PyBool_Check(v.ptr())) return py::int_(v.ptr() == Py_True ? 1 : 0);
    return py::reinterpret_borrow<py::object>(v);
}

py::object first_item(py::handle seq) { return py::reinterpret_borrow<py::object>(seq)[py::int_(0)]; }

[[noreturn]] void unusable(py::handle key, const std::string& why) {
    kv::raise(PyExc_ValueError, "Scenario variable " + text_of(key) + " cannot be sampled: " + why);
}

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// The option count of a choice `[n]`: a positive integer (not a truth value).
py::object option_count(py::handle key, py::handle n) {
    if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
        unusable(key, "a choice needs a positive whole number of options, not " + text_of(n));
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
    if (!count) throw py::error_already_set();
    if (!greater(count, py::int_(0))) unusable(key, "a choice needs a positive whole number of options, not " + text_of(n));
    return count;
}

// The entry a user's value stands for; a value the trainer cannot sample is
// refused, naming the variable.
py::object make_entry(py::handle key, py::handle value) {
    if (PyList_Check(value.ptr())) {
        Py_ssize_t size = PyList_GET_SIZE(value.ptr());
        if (size == 2) {
            py::list pair = py::reinterpret_borrow<py::list>(value);
            py::object low = pair[0], high = pair[1];
            if (greater(low, high))
                kv::raise(kv::builtin("Exception"),
                          std::string(backwards_message) + " (scenario variable " + text_of(key) + ": " + text_of(value) + ")");
            check_range_bounds(key, low, high);
            return RangeScenario.get()("low"_a = low, "high"_a = high, "noise"_a = 0.0);
        }
        if (size == 1) return ChoiceScenario.get()("options"_a = option_count(key, first_item(value)));
        unusable(key, "a list of " + std::to_string(size) +
                          " items (give [low, high] for a range or [n] for a choice of n options)");
    }
    if (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) unusable(key, "a constant NaN");
    if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
        return FixedScenario.get()(value);
    if (is_instance(value, RangeScenario.get())) check_range_bounds(key, value.attr("low"), value.attr("high"));
    for (const kv::Collaborator<>* kind : {&RangeScenario, &ChoiceScenario, &FixedScenario})
        if (is_instance(value, kind->get())) return py::reinterpret_borrow<py::object>(value);
    unusable(key, text_of(value) + " of type " + type_name(value) +
                      " (give a text, a number, [low, high], [n] or a scenario entry)");
}

// The reward threshold a curriculum compares mean episode rewards with: a finite real number.
void check_reward_threshold(py::handle threshold) {
    bool real = !PyBool_Check(threshold.ptr()) &&
                is_instance(threshold, py::module_::import("numbers").attr("Real"));
    if (real) {
        double d = PyFloat_AsDouble(threshold.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isfinite(d)) return;
    }
    kv::raise(PyExc_ValueError, "Scenario reward_threshold must be a finite real number, not " + text_of(threshold));
}

py::object sample_sub_space(py::object self, py::object key) {
    py::object entry = self.attr("state")[key];
    if (is_instance(entry, RangeScenario.get())) {
        // The scenario's own noise is drawn before the entry's draw.
        py::object noise = np.get().attr("random").attr("normal")(0, self.attr("noise"));
        py::object drawn = entry.attr("sample")();
        return drawn + noise;
    }
    if (is_instance(entry, FixedScenario.get()) || is_instance(entry, ChoiceScenario.get()))
        return entry.attr("sample")();
    return entry;
}

// A finite number of the JSON form (non-finite reals arrive as texts).
bool finite_number(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) return true;
    return PyFloat_Check(v.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
}

// Element 0 of a box bound's values in the JSON form, or a null object.
py::object first_bound(py::handle box, const char* which) {
    py::dict b = py::reinterpret_borrow<py::dict>(box);
    if (!b.contains(which)) return py::object();
    py::object bound = b[which];
    if (!PyDict_Check(bound.ptr()) || !py::reinterpret_borrow<py::dict>(bound).contains("values")) return py::object();
    py::object values = bound[py::str("values")];
    if (!PyList_Check(values.ptr()) || PyList_GET_SIZE(values.ptr()) == 0) return py::object();
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), 0));
}

// Refuses, naming the variable, a wire entry that would not give a usable
// sample: only a box with ordered finite bounds, a choice of at least one
// option and a constant holding a scalar do.
void check_wire_entry(py::handle key, py::handle value) {
    if (!PyDict_Check(value.ptr())) unusable(key, "not a space");
    py::dict space = py::reinterpret_borrow<py::dict>(value);
    if (space.contains("box")) {
        py::object box = space["box"];
        if (!PyDict_Check(box.ptr())) unusable(key, "a box without bounds");
        py::object low = first_bound(box, "low"), high = first_bound(box, "high");
        if (!low || !high) unusable(key, "a box without bounds");
        if (!finite_number(low) || !finite_number(high))
            unusable(key, "box bounds " + text_of(low) + ", " + text_of(high) + " are not finite numbers");
        if (greater(low, high)) unusable(key, "box low " + text_of(low) + " is above high " + text_of(high));
        return;
    }
    if (space.contains("constant")) {
        py::object outer = space["constant"];
        py::object data = PyDict_Check(outer.ptr()) && py::reinterpret_borrow<py::dict>(outer).contains("constant")
                              ? py::object(outer[py::str("constant")])
                              : py::object();
        if (!data || !PyDict_Check(data.ptr()) || PyDict_GET_SIZE(data.ptr()) == 0)
            unusable(key, "a constant without a value");
        for (auto member : py::reinterpret_borrow<py::dict>(data)) {
            std::string kind = py::str(member.first);
            if (kind != "bool" && kind != "int32" && kind != "int64" && kind != "float" && kind != "double" &&
                kind != "string")
                unusable(key, "a constant of kind " + kind);
            break;  // the first member is the value
        }
        return;
    }
    if (space.contains("discrete")) {
        py::object discrete = space["discrete"];
        // n = 0 is left out of the JSON form.
        py::object n = PyDict_Check(discrete.ptr()) && py::reinterpret_borrow<py::dict>(discrete).contains("n")
                           ? py::object(discrete[py::str("n")])
                           : py::object(py::int_(0));
        if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr()) || greater(py::int_(1), n))
            unusable(key, "a choice of " + text_of(n) + " options");
        return;
    }
    for (auto member : space) unusable(key, "a " + std::string(py::str(member.first)) + " space");
    unusable(key, "its space has no member");
}

// The value of the first member of a parsed JSON object; null when it has none.
py::object first_member(py::handle object) {
    for (py::handle item : object.attr("values")()) return py::reinterpret_borrow<py::object>(item);
    return py::object();
}

py::object from_json(py::object json_file) {
    py::object cls = Scenario.get();
    py::object scenario = cls(py::dict());
    py::object data = json.get().attr("loads")(json_file);
    py::object message = data[py::str("scenario")];
    // A scenario without variables has no "spaces" in its JSON form.
    if (!message.contains("spaces")) return scenario;
    py::object state = scenario.attr("state");
    py::object spaces = message[py::str("spaces")];
    for (py::handle item : spaces.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        check_wire_entry(pair[0], pair[1]);
        state[pair[0]] = cls.attr("from_dict")(pair[1]);
    }
    return scenario;
}

py::object from_dict(py::object value) {
    py::object keys = value.attr("keys")();
    if (keys.contains("box")) {
        py::object box = value[py::str("box")];
        py::object low = first_item(box[py::str("low")][py::str("values")]);
        py::object high = first_item(box[py::str("high")][py::str("values")]);
        return RangeScenario.get()("low"_a = low, "high"_a = high);
    }
    if (keys.contains("constant")) {
        py::object data = value[py::str("constant")][py::str("constant")];
        // The DataType's one member holds the value; a DataType without one gives no entry.
        py::object first = first_member(data);
        if (!first) return py::none();
        return FixedScenario.get()("text"_a = first);
    }
    if (keys.contains("discrete"))
        return ChoiceScenario.get()("options"_a = value[py::str("discrete")][py::str("n")]);
    return py::none();
}

py::object equals(py::object self, py::object other) {
    // Objects without `state` (a wire response, None) are left to
    // the other side's equality, then to identity.
    PyObject* raw = PyObject_GetAttrString(other.ptr(), "state");
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    py::object other_state = py::reinterpret_steal<py::object>(raw);
    // One-sided: only this scenario's keys are looked up.
    for (py::handle item : self.attr("state").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (!other_state.attr("keys")().contains(pair[0])) return py::bool_(false);
        PyObject* ne = PyObject_RichCompare(pair[1].ptr(), py::object(other_state[pair[0]]).ptr(), Py_NE);
        if (!ne) throw py::error_already_set();
        if (kv::truth(py::reinterpret_steal<py::object>(ne))) return py::bool_(false);
    }
    return py::bool_(true);
}

}  // namespace

PYBIND11_MODULE(Scenario, m) {
    kv::wire(m);

    kv::Class(m, "Scenario")
        .def("__init__", "self, input_dict, noise=0.0, reward_threshold=1",
             [](py::object self, py::object input_dict, py::object noise, py::object reward_threshold) {
                 check_reward_threshold(reward_threshold);
                 self.attr("state") = py::dict();
                 self.attr("construct_gym_space")(input_dict);
                 self.attr("noise") = noise;
                 self.attr("reward_threshold") = reward_threshold;
             })
        .def("sample", "self",
             [](py::object self) {
                 py::dict out;
                 for (py::handle key : self.attr("state")) {
                     py::object k = py::reinterpret_borrow<py::object>(key);
                     out[k] = self.attr("sample_sub_space")(k);
                 }
                 return out;
             })
        .def("construct_gym_space", "self, input_dict",
             [](py::object self, py::object input_dict) {
                 py::dict state;  // becomes `state` only once every value is read
                 for (py::handle item : input_dict.attr("items")()) {
                     std::vector<py::object> pair = kv::unpack(item, 2);
                     py::object &key = pair[0], &value = pair[1];
                     if (state.contains(key)) kv::raise(kv::builtin("Exception"), "Multiple definitions for keyed entry");
                     state[key] = make_entry(key, value);
                 }
                 self.attr("state") = state;
             })
        .def_static("process_value", "value",
                    [](py::object value) -> py::object {
                        py::object box = spaces.get().attr("Box");
                        py::tuple shape = py::make_tuple(1);
                        if (PyList_Check(value.ptr())) {
                            py::object low = first_item(value);
                            py::object high = low;
                            if (PyList_GET_SIZE(value.ptr()) == 2) high = py::reinterpret_borrow<py::list>(value)[1];
                            if (greater(low, high)) kv::raise(kv::builtin("Exception"), backwards_message);
                            return box(bound(low), bound(high), "shape"_a = shape);
                        }
                        if (PyUnicode_Check(value.ptr())) return value;
                        if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
                            return box(bound(value), bound(value), "shape"_a = shape);
                        return py::none();
                    })
        .def("sample_sub_space", "self, key", &sample_sub_space)
        .def("items", "self",
             [](py::object self) {
                 py::object shown = self.attr("sample")();
                 for (auto kv_pair : py::reinterpret_borrow<py::dict>(shown)) kv::print(kv_pair.first, kv_pair.second);
                 return self.attr("sample")();
             })
        .def("to_json", "self",
             [](py::object self) {
                 py::dict out;
                 for (py::handle item : self.attr("state").attr("items")()) {
                     py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                     out[pair[0]] = pair[1].attr("to_dict")();
                 }
                 return out;
             })
        .def_static("from_json", "json_file", &from_json)
        .def_static("from_proto", "proto",
                    [](py::object proto) {
                        return Scenario.get().attr("from_json")(MessageToJson.get()(proto));
                    })
        .def_static("from_dict", "value", &from_dict)
        .def("get_reward_threshold", "self", [](py::object self) { return self.attr("reward_threshold"); })
        .def("__eq__", "self, other", &equals)
        .finish();
}
