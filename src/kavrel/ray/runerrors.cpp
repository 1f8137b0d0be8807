// The environment's account of a failed call: the error learns the simulator
// and the call, crosses Ray's pickling with them, and is reported by the
// trainer and in the run's last line.
#include "simenv.hpp"

#include "../grpc/msglimit.hpp"

#include <utility>

namespace simenv {

namespace {

// Any other error of a call learns the simulator and the call too, where it
// can, for the run's last line (see error_summary).
void annotate_other_error(py::handle self, py::error_already_set& e, const char* call) {
    if (!e.matches(PyExc_Exception)) return;
    py::object error = e.value();
    if (py::hasattr(error, "kavrel_sim_id")) return;
    try {
        error.attr("kavrel_sim_id") = self.attr("sim_id");
        error.attr("kavrel_sim_address") = py::getattr(self, "sim_address", py::none());
        error.attr("kavrel_call") = call;
    } catch (py::error_already_set& refused) {  // an exception without a __dict__
        if (!refused.matches(PyExc_AttributeError) && !refused.matches(PyExc_TypeError)) throw;
    }
}

// The first gRPC error in the chain of `error` (causes, contexts, and the cause
// a RayTaskError carries), with the exception that carried it across.
std::pair<py::object, py::object> find_rpc_error(py::handle error) {
    py::object rpc_error_type = grpc.get().attr("RpcError");
    auto carries = [&](py::handle e) { return py::isinstance(py::getattr(e, "cause", py::none()), rpc_error_type); };
    py::object found =
        kv::find_in_chain(error, [&](py::handle e) { return carries(e) || py::isinstance(e, rpc_error_type); });
    if (found.is_none()) return {py::none(), py::none()};
    if (carries(found)) return {found.attr("cause"), found};
    return {found, found};
}

std::string call_status(py::handle rpc_error) {
    py::object code = rpc_error.attr("code")();
    return std::string(py::str(py::getattr(code, "name", code))) + ": " + text(rpc_error.attr("details")());
}

// The exception that `error` stands for: the one that a RayTaskError carries
// from the process where it was raised, however often it was wrapped again.
py::object underlying_error(py::object error) {
    py::object task_error = py::module_::import("ray.exceptions").attr("RayTaskError");
    for (int depth = 0; depth < 32 && py::isinstance(error, task_error); ++depth) {
        py::object cause = py::getattr(error, "cause", py::none());
        if (!PyExceptionInstance_Check(cause.ptr())) break;
        error = cause;
    }
    return error;
}

}  // namespace

// A failed call keeps its gRPC error, which also learns the simulator and the
// call, for the trainer to report (see simulator_error).
void annotate_rpc_error(py::handle self, py::error_already_set& e, const char* call) {
    if (!e.matches(grpc.get().attr("RpcError"))) return annotate_other_error(self, e, call);
    py::object error = e.value();
    error.attr("kavrel_sim_id") = self.attr("sim_id");
    error.attr("kavrel_sim_address") = py::getattr(self, "sim_address", py::none());
    // The client names the call itself where one operation makes several.
    if (!py::hasattr(error, "kavrel_call")) error.attr("kavrel_call") = call;
    error.attr("kavrel_call_timeout") = py::getattr(self, "call_timeout", py::none());
}

// Ray ships a worker's error to the driver by pickling it; grpc's own
// reduction of AioRpcError drops the attributes the environment added.
py::object reduce_rpc_error(py::object error) {
    py::tuple reduced = error.attr("__reduce__")();
    py::dict state;
    for (const char* name : {"kavrel_sim_id", "kavrel_sim_address", "kavrel_call", "kavrel_call_timeout"})
        if (py::hasattr(error, name)) state[name] = error.attr(name);
    if (py::len(state) == 0) return reduced;
    return py::make_tuple(reduced[0], reduced[1], state);
}

py::object report_simulator_error(py::object error) {
    auto [rpc_error, carrier] = find_rpc_error(error);
    if (rpc_error.is_none()) return py::none();
    py::object sim_id = py::getattr(rpc_error, "kavrel_sim_id", py::none());
    std::string message;
    if (sim_id.is_none()) {
        message = "A simulator call failed: " + call_status(rpc_error);
    } else {
        py::object code = rpc_error.attr("code")();
        message = "Simulator " + text(sim_id) + " (" + text(py::getattr(rpc_error, "kavrel_sim_address", py::none())) +
                  "): " + text(rpc_error.attr("kavrel_call")) + " failed with " + call_status(rpc_error);
        py::object timeout = py::getattr(rpc_error, "kavrel_call_timeout", py::none());
        if (code.is(grpc.get().attr("StatusCode").attr("DEADLINE_EXCEEDED")) && !timeout.is_none())
            message += " (call deadline " + text(timeout) + " s, launch setting call_timeout_s)";
        if (code.is(grpc.get().attr("StatusCode").attr("RESOURCE_EXHAUSTED")))
            message += std::string(" (message limit of both ends: ") + msglimit::setting + ", default " +
                       std::to_string(msglimit::default_mb) + ")";
    }
    py::object reported = SimulatorError.get()(message);
    reported.attr("__cause__") = carrier;
    return reported;
}

// "<type>: <text>" of an error that ends the run, naming the exception it
// stands for (not Ray's wrapper of it) and, where an environment's call
// raised it, the simulator and the call.
py::str error_summary(py::object exctype, py::object value) {
    py::object error = PyExceptionInstance_Check(value.ptr()) ? underlying_error(value) : value;
    py::object type = error.is(value) ? exctype : py::type::of(error);
    std::string summary = text(py::getattr(type, "__name__", type)) + ": ";
    py::object sim_id = PyExceptionInstance_Check(error.ptr()) ? py::getattr(error, "kavrel_sim_id", py::none())
                                                                : py::none();
    if (!sim_id.is_none() && !py::isinstance(error, grpc.get().attr("RpcError")))
        summary += "Simulator " + text(sim_id) + " (" + text(py::getattr(error, "kavrel_sim_address", py::none())) +
                   "): " + text(py::getattr(error, "kavrel_call", py::none())) + ": ";
    return py::str(summary + text(error));
}

}  // namespace simenv
