// The environment manager: one simulator registry per trainer, whose
// launches carry the manager's run id as their label, and the environment
// creator registered with Ray Tune. How a run ends is the ending module's.
#include "kv.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace pybind11::literals;

namespace {

constexpr const char* call_timeout_key = "call_timeout_s";
constexpr double default_call_timeout = 600;  // long enough for a slow simulator's Make or Step

const char* missing_config_text =
    "kavrel configuration is required, pass it through "
    ".environment(env=\"kavrel\", env_config={kavrel:{\"id\": \"FrozenLake-v1\"}})";

// Collaborators looked up at call time (tests replace them).
kv::Collaborator ray{"ray", "ray", kv::whole}, uuid{"uuid", "uuid", kv::whole};
kv::Collaborator register_env{"register_env", "ray.tune.registry", "register_env"};
kv::Collaborator make_multi_agent{"make_multi_agent", "ray.rllib.env.multi_agent_env", "make_multi_agent"};
kv::Collaborator Actor{"Actor", "kavrel.utils.actor", "Actor"};
kv::Collaborator SimManager{"SimManager", "kavrel.ray.simregistry", "SimManager"};
kv::Collaborator strategy_class{"strategy_class", "kavrel.ray.simregistry", "strategy_class"};
kv::Collaborator EnvKavrelSelector{"EnvKavrelSelector", "kavrel.ray.simenv_selector", "EnvKavrelSelector"};
kv::Collaborator enlist{"enlist", "kavrel.ray.ending", "enlist"};
kv::Collaborator handle_signal{"handle_signal", "kavrel.ray.ending", "handle_signal"};
kv::Collaborator excepthook{"excepthook", "kavrel.ray.ending", "excepthook"};
kv::Collaborator stop_everything{"stop_everything", "kavrel.ray.ending", "stop_everything"};
kv::Collaborator ray_is_gone{"ray_is_gone", "kavrel.ray.ending", "ray_is_gone"};
kv::Collaborator logger{kv::own_logger};

// The deadline of every client call, in seconds, from the launch settings.
py::object call_timeout_of(py::object config) {
    py::object value = py::none();
    if (py::isinstance<py::dict>(config)) value = config.attr("get")(call_timeout_key, py::none());
    if (value.is_none()) return py::float_(default_call_timeout);
    bool number =
        (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) && !py::isinstance<py::bool_>(value);
    if (!number || !(value.cast<double>() > 0))
        kv::raise(PyExc_ValueError, std::string(call_timeout_key) + " must be a positive number of seconds, not " +
                                        std::string(py::repr(value)));
    return py::float_(value.cast<double>());
}

void log(const std::string& message) { logger.get().attr("log")(message); }

// The settings the kit reads, by part of the agent configuration; the launch
// settings depend on the strategy.
const std::vector<std::string> agent_keys = {"env", "training"};
const std::vector<std::string> env_keys = {"strategy", "config", "name"};
const std::vector<std::string> no_keys = {};

// The call deadline, read here, and the settings the module of the registry's
// class for the strategy offers (an unknown strategy reads as the attached one;
// a class from a module that offers none reads no launch setting of its own).
std::vector<std::string> launch_keys(const std::string& strategy) {
    py::object cls;
    try {
        cls = strategy_class.get()(strategy);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // the registry refuses an unknown name
    }
    if (!cls) cls = strategy_class.get()("local");
    py::module_ module = py::module_::import(py::str(cls.attr("__module__")).cast<std::string>().c_str());
    std::vector<std::string> keys = {call_timeout_key};
    if (py::hasattr(module, "_c_launch_settings")) {
        const auto* own = kv::take<const std::vector<std::string>>(module, "_c_launch_settings");
        keys.insert(keys.end(), own->begin(), own->end());
    }
    return keys;
}

std::string joined(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Appends the keys of `part` (a dictionary) that are not in `known`, as "where.key".
void collect_unknown(py::handle part, const std::string& where, const std::vector<std::string>& known,
                     std::vector<std::string>& unknown) {
    if (!PyDict_Check(part.ptr())) return;
    for (auto item : py::reinterpret_borrow<py::dict>(part)) {
        std::string key = py::str(item.first);
        if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(where + key);
    }
}

// One warning line naming the keys of the agent configuration the kit does not
// read (its "env", "env" -> "config" and "training" parts), with the known keys.
void warn_unknown(py::object config) {
    if (!PyDict_Check(config.ptr())) return;
    py::dict agent = config;
    std::vector<std::string> unknown;
    collect_unknown(agent, "", agent_keys, unknown);
    py::object env = agent.contains("env") ? py::object(agent["env"]) : py::object(py::none());
    std::string strategy = "local";
    py::object launch = py::none();
    if (PyDict_Check(env.ptr())) {
        collect_unknown(env, "env.", env_keys, unknown);
        py::dict section = env;
        if (section.contains("strategy")) strategy = py::str(section["strategy"]);
        if (section.contains("config")) launch = section["config"];
    }
    std::vector<std::string> launch_known = launch_keys(strategy);
    collect_unknown(launch, "env.config.", launch_known, unknown);
    if (agent.contains("training")) collect_unknown(agent["training"], "training.", no_keys, unknown);
    if (unknown.empty()) return;
    log("Unknown settings, ignored: " + joined(unknown) + " (known: " + joined(agent_keys) + "; env: " +
        joined(env_keys) + "; env.config with strategy " + strategy + ": " + joined(launch_known) +
        "; training: none, the kit reads no training setting)");
}

// The module's function, declared here to keep its place among its attributes.
kv::Own warn_unknown_settings{"warn_unknown_settings",
                           [](py::module_ m) { return kv::def(m, "warn_unknown_settings", "config", &warn_unknown); }};

// Ray Tune keeps a pickled copy of the creator: registering again hands the
// workers the manager as it is now.
void register_creator(py::object self) {
    if (py::bool_(self.attr("multi_agent")))
        register_env.get()("kavrel_multi_agent", self.attr("create_env_multi_agent"));
    else
        register_env.get()("kavrel", self.attr("create_env"));
}

// The label of everything this manager's registry launches: "run-" and 10
// hexadecimal digits (a valid Kubernetes label value).
py::str new_run_id() {
    std::string hex = py::str(uuid.get().attr("uuid4")().attr("hex"));
    return py::str("run-" + hex.substr(0, 10));
}

void construct(py::object self, py::object strategy_compute, py::object config, py::object multi_agent) {
    log("Spinning up the SimManager actor in Ray...");
    self.attr("call_timeout") = call_timeout_of(config);
    self.attr("strategy") = strategy_compute;
    self.attr("launch_config") = config;
    self.attr("run_id") = new_run_id();
    self.attr("sim_mgr") = Actor.get()(SimManager.get(), strategy_compute, config, "run_id"_a = self.attr("run_id"));
    enlist.get()(self);
    self.attr("multi_agent") = multi_agent;
    if (py::bool_(multi_agent))
        log("Trying to convert the environment to a multi-agent environment in Ray...");
    else
        log("Trying to register the environment in Ray...");
    register_creator(self);
    log("EnvManager registered as 'kavrel'");
}

py::object create(py::object self, py::object env_config) {
    py::object inner = env_config.attr("get")("kavrel");
    if (inner.is_none() || !py::bool_(inner)) kv::raise(kv::builtin("Exception"), missing_config_text);
    py::object sim_mgr = self.attr("sim_mgr");
    py::object sim_id = sim_mgr.attr("create")();
    if (!py::isinstance<py::str>(sim_id)) sim_id = ray.get().attr("get")(sim_id);
    py::object env =
        EnvKavrelSelector.get()(sim_mgr, sim_id, inner, "call_timeout"_a = self.attr("call_timeout"));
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

// The trainer's run is over and its simulators are stopped: ends the registry
// actor (unless Ray is gone: nothing would answer) and leaves the process-wide
// clean-up to the other managers.
void end(py::object self) {
    py::object sim_mgr = self.attr("sim_mgr");
    if (sim_mgr.is_none()) return;
    self.attr("sim_mgr") = py::none();
    if (kv::truth(ray_is_gone.get()())) {
        // Ray Tune's exit hook deletes the registered environments from Ray's
        // store: with Ray gone it would retry for seconds at exit, then print
        // a traceback.
        try {
            py::module_::import("atexit").attr("unregister")(
                py::module_::import("ray.tune.registry").attr("_unregister_all"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return;
    }
    ray.get().attr("kill")(sim_mgr.attr("_actor_handle"));
}

}  // namespace

PYBIND11_MODULE(envhub, m) {
    kv::wire(m);
    m.doc() = "Environment manager: simulator registry and environment creator.";

    kv::Class(m, "EnvManager")
        .def("__init__", "self, strategy_compute, config, multi_agent=False", &construct)
        .def("create_env", "self, env_config",
             [](py::object self, py::object env_config) { return self.attr("create")(env_config); })
        .def("create_env_multi_agent", "self, env_config",
             [](py::object self, py::object env_config) {
                 py::object cls = make_multi_agent.get()(self.attr("create"));
                 return cls(env_config);
             })
        // The clean-up as the process-wide hooks run it (see kavrel.ray.ending).
        .def("_handle_stop", "self, status=0",
             [](py::object, py::object status) {
                 stop_everything.get()();
                 py::module_::import("sys").attr("exit")(status);
             })
        .def("_handle_excepthook", "self, exctype, value, traceback",
             [](py::object, py::object exctype, py::object value, py::object tb) {
                 excepthook.get()(exctype, value, tb);
             })
        .def("_handle_signal_interrupt", "self, signal, frame",
             [](py::object, py::object, py::object frame) {
                 handle_signal.get()(py::module_::import("signal").attr("SIGINT"), frame);
             })
        .def("end", "self", &end)
        .def("create", "self, env_config", &create)
        .def("set_start_task", "self, scenario, reward_func", &set_start_task)
        .finish();
}
