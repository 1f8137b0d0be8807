// What the rooms of the environment module share: the collaborators bound in
// simenv.cpp, the observation check (obscheck.cpp) and the reporting of a
// failed call (runerrors.cpp).
#pragma once

#include "kv.hpp"

#include <string>

namespace simenv {

extern kv::Collaborator<> grpc, spaces, np;
extern kv::Own SimulatorError;
extern kv::Setting<bool> CHECK_OBSERVATIONS;

inline std::string text(py::handle value) { return py::str(value); }

// An observation that `call` returned, checked against the observation space.
void check_observation(py::handle self, py::handle observation, const char* call);

// An observation space RLlib cannot train on, refused naming it and the simulator.
void refuse_untrainable(py::handle self, py::handle space);

// A failed call's error learns the simulator and the call.
void annotate_rpc_error(py::handle self, py::error_already_set& e, const char* call);

py::object reduce_rpc_error(py::object error);
py::object report_simulator_error(py::object error);
py::str error_summary(py::object exctype, py::object value);

}  // namespace simenv
