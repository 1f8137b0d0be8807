// The RLlib environment of one simulator: waits until the registry reports the
// simulator reachable, then drives it through its own client, each call run to
// completion on the environment's private event loop.
#include "kv.hpp"

#include <algorithm>
#include <string>

namespace {

constexpr const char* module_name = "kavrel.ray.simenv";
constexpr int attempt_pause_seconds = 5;

py::module_ mod() { return py::module_::import(module_name); }

std::string text(py::handle value) { return py::str(value); }

py::list tags_of(py::handle sim_id) {
    py::list tags;
    tags.append(sim_id);
    return tags;
}

void log(const std::string& message) { mod().attr("logger").attr("log")(message); }

void log_sim(py::handle self, const std::string& message) {
    mod().attr("logger").attr("log")(message, tags_of(self.attr("sim_id")));
}

// None, or a value that is false (an empty text or dictionary).
bool missing(py::handle value) { return value.is_none() || !py::bool_(py::reinterpret_borrow<py::object>(value)); }

py::object run_async(py::handle self, py::object coro) {
    return self.attr("event_loop").attr("run_until_complete")(coro);
}

py::object client_call(py::handle self, const char* method) {
    return run_async(self, self.attr("client").attr(method)());
}

py::object client_call(py::handle self, const char* method, py::object arg) {
    return run_async(self, self.attr("client").attr(method)(arg));
}

// Polls until the simulator is reachable or `timeout` seconds have passed (then
// returns and construction goes on); fails at once when the simulator has
// ended, with the registry's account of how.
void wait_sim_ready(py::object sim_mgr, py::object sim_id, py::object timeout) {
    py::object time = mod().attr("time");
    double deadline = time.attr("monotonic")().cast<double>() + py::float_(timeout).cast<double>();
    for (long attempt = 1;; ++attempt) {
        py::object address = sim_mgr.attr("sim_get_address")(sim_id);
        py::object port = sim_mgr.attr("sim_is_port_opened")(sim_id);
        py::object grpc = sim_mgr.attr("sim_is_grpc_available")(sim_id);
        mod().attr("logger").attr("log")("Awaiting Simulator (" + std::to_string(attempt) + "/" + text(timeout) +
                                             ") - (address: " + text(address) + ", port: " + text(port) +
                                             ", grpc: " + text(grpc) + ")",
                                         tags_of(sim_id));
        if (!address.is_none() && py::bool_(port) && py::bool_(grpc)) return;
        py::object report = sim_mgr.attr("sim_get_exit_report")(sim_id);
        if (!report.is_none())
            kv::raise(kv::builtin("Exception"),
                      "Simulator " + text(sim_id) + " ended before it was ready: " + text(report));
        double remaining = deadline - time.attr("monotonic")().cast<double>();
        if (remaining <= 0) return;
        time.attr("sleep")(std::min<double>(attempt_pause_seconds, remaining));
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

void construct(py::object self, py::object sim_mgr, py::object sim_id, py::object env_config) {
    mod().attr("TaskSettableEnv").attr("__init__")(self);
    self.attr("sim_mgr") = sim_mgr;
    self.attr("sim_id") = sim_id;
    py::object asyncio = mod().attr("asyncio");
    py::object loop = asyncio.attr("new_event_loop")();
    self.attr("event_loop") = loop;
    asyncio.attr("set_event_loop")(loop);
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

py::object create_client(py::object self, py::object sim_id, py::object address) {
    log("Creating a Client Interface on address " + text(address));
    py::object env_config = self.attr("env_config");
    py::object env_id = env_config.attr("get")("id");
    if (missing(env_id)) kv::raise(kv::builtin("Exception"), "env_config.id is required: " + text(env_config));
    if (!py::isinstance<py::str>(address)) address = mod().attr("ray").attr("get")(address);
    py::object client = mod().attr("client").attr("make")(sim_id, env_id, address);
    run_async(self, client.attr("init")());
    self.attr("observation_space") = client.attr("observation_space");
    self.attr("action_space") = client.attr("action_space");
    self.attr("spec") = client.attr("spec");
    self.attr("max_steps") = env_config.attr("get")("max_steps", 200);
    return client;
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

void close_env(py::object self) {
    log("Closing the Client Interface");
    py::object client = py::getattr(self, "client", py::none());
    if (!client.is_none()) run_async(self, client.attr("close")());
    log("Closing the Simulator");
    self.attr("sim_mgr").attr("sim_stop")(self.attr("sim_id"));
}

}  // namespace

PYBIND11_MODULE(simenv, m) {
    m.doc() = "RLlib environment driving one simulator through its client.";
    m.attr("client") = py::module_::import("kavrel.grpc.client.client");
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("time") = py::module_::import("time");
    m.attr("ray") = py::module_::import("ray");
    py::object base = py::module_::import("ray.rllib.env.apis.task_settable_env").attr("TaskSettableEnv");
    m.attr("TaskSettableEnv") = base;
    m.attr("logger") = py::module_::import("kavrel.utils.logger").attr("get_logger")(module_name);

    kv::Class(m, "EnvKavrel", {base})
        .def("__init__", "self, sim_mgr, sim_id, env_config", &construct)
        .def("_wait_sim_ready", "self, sim_mgr, sim_id, timeout=300",
             [](py::object, py::object sim_mgr, py::object sim_id, py::object timeout) {
                 wait_sim_ready(sim_mgr, sim_id, timeout);
             })
        .def("_run_async", "self, coro", [](py::object self, py::object coro) { return run_async(self, coro); })
        .def("create_client", "self, sim_id, address", &create_client)
        .def("observation_space_info", "self", [](py::object self) { return self.attr("observation_space"); })
        .def("action_space_info", "self", [](py::object self) { return self.attr("action_space"); })
        .def("reset", "self, *, seed=None, options=None",
             [](py::object self, py::object, py::object) { return pair_of(client_call(self, "reset")); })
        .def("action_space_sample", "self", [](py::object self) { return client_call(self, "action_space_sample"); })
        .def("step", "self, action",
             [](py::object self, py::object action) { return client_call(self, "step", action); })
        .def("state", "self", [](py::object self) { return client_call(self, "state"); })
        .def("close", "self", &close_env)
        .def("set_scenario", "self, scenario",
             [](py::object self, py::object scenario) { return client_call(self, "set_scenario", scenario); })
        .def("get_scenario", "self", [](py::object self) { return client_call(self, "get_scenario"); })
        .def("set_task", "self, scenario",
             [](py::object self, py::object scenario) { return client_call(self, "set_scenario", scenario); })
        .def("get_task", "self", [](py::object self) { return client_call(self, "get_scenario"); })
        .def("set_reward", "self, reward_func",
             [](py::object self, py::object reward_func) {
                 py::object result = client_call(self, "set_reward_func", reward_func);
                 self.attr("sent_reward") = true;
                 return result;
             })
        .finish();
}
