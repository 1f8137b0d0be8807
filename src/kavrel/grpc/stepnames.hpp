// The names of one step as both ends of the Step stream and the simulator
// side's record of it read and write them, interned once per module.
#pragma once

#include "kv.hpp"

#include <cstddef>

namespace {

// A step's result, in the order the simulator returns it and StepResponse
// carries it.
namespace result {
enum { observation, reward, terminated, truncated, info, size };
}
// The record of the last transition, in the order State() takes it.
namespace record {
enum { state, action, reward, action_next, state_next, size };
}

template <size_t N>
void intern_all(PyObject* (&out)[N], const char* const (&texts)[N]) {
    for (size_t i = 0; i < N; ++i) out[i] = kv::interned(texts[i]);
}

struct StepNames {
    PyObject* Step = kv::interned("Step");
    PyObject* action = kv::interned("action");  // of StepRequest
    PyObject* result[result::size];
    PyObject* record[record::size];
    StepNames() {
        intern_all(result, {"observation", "reward", "terminated", "truncated", "info"});
        intern_all(record, {"state", "action", "reward", "action_next", "state_next"});
    }
};

inline const StepNames& step_names() {
    return kv::names<StepNames>();
}

}  // namespace
