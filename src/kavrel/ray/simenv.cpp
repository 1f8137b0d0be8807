// The RLlib environment of one simulator: waits until the registry reports the
// simulator reachable, then drives it through its own client, each call run to
// completion on the environment's private event loop.
#include "kv.hpp"

#include "../common.hpp"
#include "simenv.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace pybind11::literals;

namespace simenv {

// Collaborators the module's rooms share (simenv.hpp), bound in this order.
kv::Collaborator<> client{"client", "kavrel.grpc.client.client", kv::whole},
    asyncio{"asyncio", "asyncio", kv::whole}, time_{"time", "time", kv::whole}, ray{"ray", "ray", kv::whole},
    grpc{"grpc", "grpc", kv::whole};
kv::Own _reduce_rpc_error{"_reduce_rpc_error", [](py::module_ m) {
    py::object reduce = kv::def(m, "_reduce_rpc_error", "error", &reduce_rpc_error);
    py::module_::import("copyreg").attr("pickle")(py::module_::import("grpc.aio").attr("AioRpcError"), reduce);
    return reduce;
}};
// A simulator call that failed during training, as the trainer reports it.
kv::Own SimulatorError{"SimulatorError",
                       [](py::module_ m) { return kv::Class(m, "SimulatorError", {PyExc_Exception}).finish(); }};
kv::Own simulator_error{"simulator_error",
                        [](py::module_ m) { return kv::def(m, "simulator_error", "error", &report_simulator_error); }};
// The "<type>: <text>" of the run's last line (the exception hook's).
kv::Own error_summary_{"error_summary",
                       [](py::module_ m) { return kv::def(m, "error_summary", "exctype, value", &error_summary); }};
kv::Collaborator<> TaskSettableEnv{"TaskSettableEnv", "ray.rllib.env.apis.task_settable_env", "TaskSettableEnv"};
kv::Collaborator<> logger{kv::own_logger};
kv::Collaborator<> spaces{"spaces", "gymnasium", "spaces"};
kv::Collaborator<> np{"np", "numpy", kv::whole};
// Every observation from Reset and Step is checked against the observation
// space; False skips the check (the bench compares both).
kv::Setting<bool> CHECK_OBSERVATIONS{"CHECK_OBSERVATIONS", true};

}  // namespace simenv

namespace {

using namespace simenv;

constexpr int attempt_pause_seconds = 5;
constexpr double default_call_timeout = 600;

void log(const std::string& message) { logger.get().attr("log")(message); }

void log_sim(py::handle self, const std::string& message) {
    logger.get().attr("log")(message, common::tags_of(self.attr("sim_id")));
}

// None, or a value that is false (an empty text or dictionary).
bool missing(py::handle value) { return value.is_none() || !py::bool_(py::reinterpret_borrow<py::object>(value)); }

py::object run_async(py::handle self, py::object coro) {
    return self.attr("event_loop").attr("run_until_complete")(coro);
}

py::object client_call(py::handle self, const char* method, const char* call) {
    try {
        return run_async(self, self.attr("client").attr(method)());
    } catch (py::error_already_set& e) {
        annotate_rpc_error(self, e, call);
        throw;
    }
}

py::object client_call(py::handle self, const char* method, const char* call, py::object arg) {
    try {
        return run_async(self, self.attr("client").attr(method)(arg));
    } catch (py::error_already_set& e) {
        annotate_rpc_error(self, e, call);
        throw;
    }
}

// Polls until the simulator is reachable; fails at once when the simulator has
// ended, with the registry's account of how, and when `timeout` seconds pass
// without an answer. The progress line counts the seconds waited.
void wait_sim_ready(py::object sim_mgr, py::object sim_id, py::object timeout) {
    py::object clock = time_.get();
    double bound = py::float_(timeout).cast<double>();
    double start = clock.attr("monotonic")().cast<double>();
    for (;;) {
        py::object address = sim_mgr.attr("sim_get_address")(sim_id);
        py::object port = sim_mgr.attr("sim_is_port_opened")(sim_id);
        py::object grpc = sim_mgr.attr("sim_is_grpc_available")(sim_id);
        double waited = clock.attr("monotonic")().cast<double>() - start;
        logger.get().attr("log")("Awaiting Simulator (" + std::to_string(static_cast<long long>(waited)) + "s/" +
                                          text(timeout) + "s) - (address: " + text(address) + ", port: " +
                                          text(port) + ", grpc: " + text(grpc) + ")",
                                      common::tags_of(sim_id));
        if (!address.is_none() && py::bool_(port) && py::bool_(grpc)) return;
        py::object report = sim_mgr.attr("sim_get_exit_report")(sim_id);
        if (!report.is_none())
            kv::raise(kv::builtin("Exception"),
                      "Simulator " + text(sim_id) + " ended before it was ready: " + text(report));
        double remaining = bound - waited;
        if (remaining <= 0) {
            std::string message = "Simulator " + text(sim_id) + " at " + text(address) +
                                  " never became ready within " + text(timeout) + " s (port open: " + text(port) +
                                  ", gRPC answered: " + text(grpc) + ")";
            py::object hint = py::getattr(sim_mgr, "sim_get_ready_hint", py::none());
            if (!hint.is_none()) hint = hint(sim_id);
            if (!hint.is_none()) message += ": " + text(hint);
            kv::raise(kv::builtin("Exception"), message);
        }
        clock.attr("sleep")(std::min<double>(attempt_pause_seconds, remaining));
    }
}

// Construction after the simulator id is known; any failure stops that
// simulator before it reaches the caller.
void connect(py::object self, py::object sim_mgr, py::object sim_id, py::object env_config) {
    log_sim(self, "Awaiting Simulator to be ready (timeout: 300s)");
    self.attr("_wait_sim_ready")(sim_mgr, sim_id);
    log_sim(self, "Getting Simulator address");
    py::object address = sim_mgr.attr("sim_get_address")(sim_id);
    self.attr("sim_address") = address;
    log("Creating a Simulator Ray Environment (image: " + text(env_config) + ")");
    self.attr("env_config") = env_config;
    if (missing(address)) kv::raise(kv::builtin("Exception"), "sim_address is required: " + text(address));
    if (missing(env_config)) kv::raise(kv::builtin("Exception"), "env_config is required: " + text(env_config));
    // The observation check's setting of the run, carried here by the trainers
    // (a Ray worker's own module keeps its default).
    self.attr("_check_observations") = kv::truth(env_config.attr("get")("check_observations", true));
    self.attr("client") = self.attr("create_client")(sim_id, address);
}

// No environment is left behind to close it: its simulator is stopped here.
// A failing stop is logged; the construction error is the one reported.
void stop_after_failure(py::handle self, py::object sim_mgr, py::object sim_id) {
    try {
        log_sim(self, "Construction failed, stopping the Simulator");
        sim_mgr.attr("sim_stop")(sim_id);
    } catch (py::error_already_set& stop_error) {
        if (!stop_error.matches(PyExc_Exception)) throw;
        log_sim(self, "Failed to stop the Simulator: " + text(stop_error.value()));
    }
}

void construct(py::object self, py::object sim_mgr, py::object sim_id, py::object env_config,
               py::object call_timeout) {
    TaskSettableEnv.get().attr("__init__")(self);
    self.attr("sim_mgr") = sim_mgr;
    self.attr("sim_id") = sim_id;
    // Deadline of every client call, in seconds (the launch setting "call_timeout_s").
    self.attr("call_timeout") = call_timeout.is_none() ? py::float_(default_call_timeout) : call_timeout;
    py::object loops = asyncio.get();
    py::object loop = loops.attr("new_event_loop")();
    self.attr("event_loop") = loop;
    loops.attr("set_event_loop")(loop);
    // Set by set_reward: the trainers send each environment its reward function once.
    self.attr("sent_reward") = false;
    try {
        connect(self, sim_mgr, sim_id, env_config);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        stop_after_failure(self, sim_mgr, sim_id);
        throw;
    } catch (std::exception&) {
        stop_after_failure(self, sim_mgr, sim_id);
        throw;
    }
}

// The simulator's declared `max_episode_steps` when it is a positive integer, else None.
py::object declared_time_limit(py::handle spec) {
    if (spec.is_none()) return py::none();
    py::object limit = PyDict_Check(spec.ptr()) ? py::reinterpret_borrow<py::dict>(spec).attr("get")("max_episode_steps")
                                                : py::getattr(spec, "max_episode_steps", py::none());
    if (!PyLong_Check(limit.ptr()) || PyBool_Check(limit.ptr())) return py::none();
    int overflow = 0;
    long long steps = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (overflow > 0) return py::int_(std::numeric_limits<long long>::max());
    if (steps <= 0) return py::none();
    return limit;
}

py::object create_client(py::object self, py::object sim_id, py::object address) {
    log("Creating a Client Interface on address " + text(address));
    py::object env_config = self.attr("env_config");
    py::object env_id = env_config.attr("get")("id");
    if (missing(env_id)) kv::raise(kv::builtin("Exception"), "env_config.id is required: " + text(env_config));
    if (!py::isinstance<py::str>(address)) address = ray.get().attr("get")(address);
    py::object made = client.get().attr("make")(sim_id, env_id, address);
    made.attr("timeout") = py::getattr(self, "call_timeout", py::none());
    try {
        run_async(self, made.attr("init")());
    } catch (py::error_already_set& e) {
        self.attr("sim_address") = address;
        annotate_rpc_error(self, e, "Make");
        throw;
    }
    refuse_untrainable(self, made.attr("observation_space"));
    self.attr("observation_space") = made.attr("observation_space");
    self.attr("action_space") = made.attr("action_space");
    self.attr("spec") = made.attr("spec");
    self.attr("max_steps") = env_config.attr("get")("max_steps", 200);
    self.attr("_max_episode_steps") = declared_time_limit(self.attr("spec"));
    self.attr("_elapsed_steps") = 0;
    return made;
}

// `observation, info = result`, with the interpreter's unpacking errors.
py::tuple pair_of(py::handle result) {
    py::object it = py::iter(result);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            kv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        kv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::make_tuple(items[0], items[1]);
}

// Steps in the episode so far; the limit is applied as gymnasium's TimeLimit
// does, since RLlib's old stack never reads the specification's.
long long elapsed_steps(py::handle self) { return self.attr("_elapsed_steps").cast<long long>(); }

py::object step(py::object self, py::object action) {
    py::object result = client_call(self, "step", "Step", action);
    if (PyTuple_Check(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 5)
        check_observation(self, PyTuple_GET_ITEM(result.ptr(), 0), "Step");
    py::object limit = py::getattr(self, "_max_episode_steps", py::none());
    if (limit.is_none()) return result;
    long long elapsed = elapsed_steps(self) + 1;
    self.attr("_elapsed_steps") = elapsed;
    if (elapsed < limit.cast<long long>()) return result;
    py::tuple out = py::tuple(result);
    if (py::len(out) != 5 || kv::truth(out[2]) || kv::truth(out[3])) return result;
    return py::make_tuple(out[0], out[1], out[2], true, out[4]);
}

py::object reset(py::object self) {
    py::tuple pair = pair_of(client_call(self, "reset", "Reset"));
    check_observation(self, pair[0], "Reset");
    self.attr("_elapsed_steps") = 0;
    return pair;
}

// The client starts SetScenario and SetRewardFunc without waiting for them:
// waits until the calls it started have ended, so the next reset sees their
// effect, and raises the first that failed, named like any failed call.
void finish_started_calls(py::handle self) {
    py::object client = self.attr("client");
    py::object pending = py::getattr(client, "_pending_calls", py::none());
    if (!pending.is_none() && py::len(pending) > 0)
        run_async(self, asyncio.get().attr("gather")(*py::list(pending)));
    py::object failure = py::getattr(client, "_call_failure", py::none());
    if (failure.is_none()) return;
    client.attr("_call_failure") = py::none();
    std::string call = text(py::getattr(failure, "kavrel_call", py::str("SetScenario or SetRewardFunc")));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
    py::error_already_set e;
    annotate_rpc_error(self, e, call.c_str());
    throw e;
}

py::object set_task(py::object self, py::object scenario) {
    py::object result = client_call(self, "set_scenario", "SetScenario", scenario);
    finish_started_calls(self);
    return result;
}

py::object set_reward(py::object self, py::object reward_func) {
    py::object result = client_call(self, "set_reward_func", "SetRewardFunc", reward_func);
    finish_started_calls(self);
    self.attr("sent_reward") = true;
    return result;
}

// Sets the scenario (unless none) and the reward function, and returns once
// both calls have reached the simulator.
void start_task(py::object self, py::object scenario, py::object reward_func) {
    if (!scenario.is_none()) self.attr("set_task")(scenario);
    self.attr("set_reward")(reward_func);
}

// Closes the client, then stops the simulator whatever Close did. A simulator
// that no longer answers (UNAVAILABLE: gone, as when a Ctrl-C reached it too)
// has nothing left to close; any other failure of Close is raised once the
// simulator is stopped.
void close_env(py::object self) {
    log("Closing the Client Interface");
    py::object client = py::getattr(self, "client", py::none());
    std::exception_ptr failed;
    if (!client.is_none()) {
        try {
            client_call(self, "close", "Close");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            bool gone = e.matches(grpc.get().attr("RpcError")) &&
                        e.value().attr("code")().is(grpc.get().attr("StatusCode").attr("UNAVAILABLE"));
            if (!gone) failed = std::current_exception();
            else log_sim(self, "The simulator no longer answers: nothing to close");
        }
    }
    log("Closing the Simulator");
    self.attr("sim_mgr").attr("sim_stop")(self.attr("sim_id"));
    if (failed) std::rethrow_exception(failed);
}

}  // namespace

PYBIND11_MODULE(simenv, m) {
    kv::wire(m);
    m.doc() = "RLlib environment driving one simulator through its client.";

    kv::Class(m, "EnvKavrel", {TaskSettableEnv.at_load()})
        .def("__init__", "self, sim_mgr, sim_id, env_config, call_timeout=None", &construct)
        .def("_wait_sim_ready", "self, sim_mgr, sim_id, timeout=300",
             [](py::object, py::object sim_mgr, py::object sim_id, py::object timeout) {
                 wait_sim_ready(sim_mgr, sim_id, timeout);
             })
        .def("_run_async", "self, coro", [](py::object self, py::object coro) { return run_async(self, coro); })
        .def("create_client", "self, sim_id, address", &create_client)
        .def("observation_space_info", "self", [](py::object self) { return self.attr("observation_space"); })
        .def("action_space_info", "self", [](py::object self) { return self.attr("action_space"); })
        .def("reset", "self, *, seed=None, options=None",
             [](py::object self, py::object, py::object) { return reset(self); })
        .def("action_space_sample", "self",
             [](py::object self) { return client_call(self, "action_space_sample", "ActionSpaceSample"); })
        .def("step", "self, action", &step)
        .def("state", "self", [](py::object self) { return client_call(self, "state", "State"); })
        .def("close", "self", &close_env)
        .def("set_scenario", "self, scenario", &set_task)
        .def("get_scenario", "self", [](py::object self) { return client_call(self, "get_scenario", "GetScenario"); })
        .def("set_task", "self, scenario", &set_task)
        .def("get_task", "self", [](py::object self) { return client_call(self, "get_scenario", "GetScenario"); })
        .def("start_task", "self, scenario, reward_func", &start_task)
        .def("set_reward", "self, reward_func", &set_reward)
        .finish();
}
