// The environment manager: one simulator registry per training run, the
// environment creator registered with Ray Tune, and the process-wide clean-up
// on interrupt or crash, which stops the simulators of every manager alive.
#include "kv.hpp"

#include <string>

namespace {

constexpr const char* module_name = "kavrel.ray.envhub";
constexpr int stop_pause_seconds = 10;
constexpr int interrupt_status = 130;  // 128 + SIGINT, as a shell reports it
constexpr int crash_status = 1;

const char* missing_config_text =
    "kavrel configuration is required, pass it through "
    ".environment(env=\"kavrel\", env_config={kavrel:{\"id\": \"FrozenLake-v1\"}})";

py::module_ mod() { return py::module_::import(module_name); }

void log(const std::string& message) { mod().attr("logger").attr("log")(message); }

// Ray Tune keeps a pickled copy of the creator: registering again hands the
// workers the manager as it is now.
void register_creator(py::object self) {
    if (py::bool_(self.attr("multi_agent")))
        mod().attr("register_env")("kavrel_multi_agent", self.attr("create_env_multi_agent"));
    else
        mod().attr("register_env")("kavrel", self.attr("create_env"));
}

void construct(py::object self, py::object strategy_compute, py::object config, py::object multi_agent) {
    py::module_ m = mod();
    py::object signal = m.attr("signal");
    signal.attr("signal")(signal.attr("SIGINT"), self.attr("_handle_signal_interrupt"));
    m.attr("sys").attr("excepthook") = self.attr("_handle_excepthook");
    log("Spinning up the SimManager actor in Ray...");
    self.attr("sim_mgr") = m.attr("Actor")(m.attr("SimManager"), strategy_compute, config);
    // Weakly held: a manager that is gone has had its simulators stopped by its trainer.
    m.attr("managers").attr("add")(self);
    self.attr("multi_agent") = multi_agent;
    if (py::bool_(multi_agent))
        log("Trying to convert the environment to a multi-agent environment in Ray...");
    else
        log("Trying to register the environment in Ray...");
    register_creator(self);
    log("EnvManager registered as 'kavrel'");
}

py::object create(py::object self, py::object env_config) {
    py::module_ m = mod();
    py::object inner = env_config.attr("get")("kavrel");
    if (inner.is_none() || !py::bool_(inner)) kv::raise(kv::builtin("Exception"), missing_config_text);
    py::object sim_mgr = self.attr("sim_mgr");
    py::object sim_id = sim_mgr.attr("create")();
    if (!py::isinstance<py::str>(sim_id)) sim_id = m.attr("ray").attr("get")(sim_id);
    py::object env = m.attr("EnvKavrelSelector")(sim_mgr, sim_id, inner);
    py::dict state = self.attr("__dict__");
    if (!state.contains("start_reward_func")) return env;
    // The run's first task reaches the simulator before any episode; an
    // environment that cannot take it is closed, which stops its simulator.
    try {
        env.attr("start_task")(state["start_scenario"], state["start_reward_func"]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        try {
            env.attr("close")();
        } catch (py::error_already_set& close_error) {
            if (!close_error.matches(PyExc_Exception)) throw;
            log("Failed to close an environment: " + std::string(py::str(close_error.value())));
        }
        throw;
    }
    return env;
}

// Every environment created from now on starts with this scenario (none: the
// simulator's own) and reward function.
void set_start_task(py::object self, py::object scenario, py::object reward_func) {
    self.attr("start_scenario") = scenario;
    self.attr("start_reward_func") = reward_func;
    register_creator(self);
}

// Stops the simulators of every manager of the process, pauses, and ends the
// process with `status`. One registry that fails to stop does not keep the
// others running.
void handle_stop(py::object self, py::object status) {
    py::module_ m = mod();
    py::list managers = m.attr("live_managers")();
    if (!managers.contains(self)) managers.append(self);
    for (py::handle manager : managers) {
        try {
            manager.attr("sim_mgr").attr("sim_stop_all")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log("Failed to stop the simulators of a registry: " + std::string(py::str(e.value())));
        }
    }
    m.attr("time").attr("sleep")(stop_pause_seconds);
    m.attr("sys").attr("exit")(status);
}

}  // namespace

PYBIND11_MODULE(envhub, m) {
    m.doc() = "Environment manager: simulator registry, environment creator, interrupt clean-up.";
    m.attr("signal") = py::module_::import("signal");
    m.attr("sys") = py::module_::import("sys");
    m.attr("time") = py::module_::import("time");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("ray") = py::module_::import("ray");
    m.attr("register_env") = py::module_::import("ray.tune.registry").attr("register_env");
    m.attr("make_multi_agent") = py::module_::import("ray.rllib.env.multi_agent_env").attr("make_multi_agent");
    m.attr("Actor") = py::module_::import("kavrel.utils.actor").attr("Actor");
    m.attr("SimManager") = py::module_::import("kavrel.ray.simregistry").attr("SimManager");
    m.attr("EnvKavrelSelector") = py::module_::import("kavrel.ray.simenv_selector").attr("EnvKavrelSelector");
    m.attr("logger") = py::module_::import("kavrel.utils.logger").attr("get_logger")(module_name);
    // Every manager constructed in this process and still alive.
    m.attr("managers") = py::module_::import("weakref").attr("WeakSet")();
    kv::def(m, "live_managers", "", []() {
        py::list out;
        for (py::handle manager : mod().attr("managers")) out.append(manager);
        return out;
    });

    kv::Class(m, "EnvManager")
        .def("__init__", "self, strategy_compute, config, multi_agent=False", &construct)
        .def("create_env", "self, env_config",
             [](py::object self, py::object env_config) { return self.attr("create")(env_config); })
        .def("create_env_multi_agent", "self, env_config",
             [](py::object self, py::object env_config) {
                 py::object cls = mod().attr("make_multi_agent")(self.attr("create"));
                 return cls(env_config);
             })
        .def("_handle_stop", "self, status=0", &handle_stop)
        .def("_handle_excepthook", "self, exctype, value, traceback",
             [](py::object self, py::object exctype, py::object value, py::object tb) {
                 kv::print("Unhandled exception of type " + std::string(py::str(exctype.attr("__name__"))) + ": " +
                           std::string(py::str(value)));
                 mod().attr("traceback").attr("print_exception")(exctype, value, tb);
                 self.attr("_handle_stop")(crash_status);
             })
        .def("_handle_signal_interrupt", "self, signal, frame",
             [](py::object self, py::object, py::object) {
                 log("Interrupt caught, cleaning up the simulators");
                 self.attr("_handle_stop")(interrupt_status);
             })
        .def("create", "self, env_config", &create)
        .def("set_start_task", "self, scenario, reward_func", &set_start_task)
        .finish();
}
