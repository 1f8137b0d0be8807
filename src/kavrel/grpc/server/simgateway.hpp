// What the rooms of the servicer module share: the collaborators bound in
// simgateway.cpp and the check of a simulator's results (resultcheck.cpp).
// Step's checks test the common forms here, inlined on the step path; only
// a result that fails them reaches resultcheck.cpp.
#pragma once

#include "../../utils/codec.hpp"
#include "../stepnames.hpp"

#include <utility>
#include <vector>

namespace simgateway {

extern kv::Collaborator<bool(PyObject*, PyObject*)> Serializer;
extern kv::Collaborator<> EnvSpec, GymSpace, isawaitable, np;

py::object serialize(py::handle value);

// ---------------------------------------------------------------- failed calls, named

// An error whose str() raises, raised again naming its type.
void name_unprintable(py::handle self, const char* method, py::error_already_set& e);

// A call that could not await what the operation returned: a plain `def`.
void name_plain_def(py::handle self, const char* method, py::handle pending, py::error_already_set& e);

// An encoding of a step's or reset's observation and info failed with `e`:
// named when the codec refuses one of the two values, else left as it is.
void name_unencodable(py::handle self, const char* method, py::handle observation, py::handle info,
                      py::error_already_set& e);

// ---------------------------------------------------------------- Step's result

constexpr const char* step_form = "(observation, reward, terminated, truncated, info)";

// "Sim.Step must return (observation, ...), not a tuple of 4 values: (...)".
[[noreturn]] void raise_form(py::handle self, const char* method, const char* form, py::handle result,
                             py::error_already_set* cause);

// A part of a result that is not of a common kind: passed when the wire
// takes it as it stands, else refused naming it.
void check_reward(py::handle self, py::handle reward);
void check_flag(py::handle self, const char* part, py::handle flag);
void check_info(py::handle self, const char* method, py::handle info);

// Step's five values: a tuple or a list of five. An array of five would pass
// an unpacking (an observation alone), and a dict of five keys would give its keys.
inline std::vector<py::object> step_items(py::handle self, py::handle result) {
    PyObject* r = result.ptr();
    if (!(PyTuple_Check(r) || PyList_Check(r)) || PySequence_Fast_GET_SIZE(r) != result::size)
        raise_form(self, "Step", step_form, result, nullptr);
    std::vector<py::object> items(result::size);
    for (int i = 0; i < result::size; ++i) items[i] = codec::borrow(PySequence_Fast_GET_ITEM(r, i));
    return items;
}

// Every part of Step's result that the wire takes as it stands; the common
// kinds are tested first and cost nothing more.
inline void check_step_parts(py::handle self, const std::vector<py::object>& items) {
    PyObject* reward = items[result::reward].ptr();
    if (!PyFloat_CheckExact(reward) && reward != Py_None) check_reward(self, reward);
    for (int i : {result::terminated, result::truncated}) {
        PyObject* flag = items[i].ptr();
        if (!PyBool_Check(flag) && flag != Py_None)
            check_flag(self, i == result::terminated ? "terminated" : "truncated", flag);
    }
    if (!PyDict_CheckExact(items[result::info].ptr())) check_info(self, "Step", items[result::info]);
}

// ---------------------------------------------------------------- the other results

// Reset's observation and info, of the form the contract gives them.
std::pair<py::object, py::object> reset_items(py::handle self, py::handle result);

// Make's result: an environment specification whose time limit the wire carries.
void check_spec(py::handle self, py::handle spec);
// Its encoding failed with `e`: named by the field the codec refuses.
void name_unencodable_spec(py::handle self, py::handle spec, py::error_already_set& e);

// A space's result: a gymnasium space, and one the wire carries.
void check_space(py::handle self, const char* method, py::handle space);
void name_unencodable_space(py::handle self, const char* method, py::error_already_set& e);

}  // namespace simgateway
