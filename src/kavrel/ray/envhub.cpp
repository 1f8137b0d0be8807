// The environment manager: one simulator registry per training run, the
// environment creator registered with Ray Tune, and the process-wide clean-up
// on interrupt, termination or crash, which stops the simulators of every
// manager alive.
#include "kv.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace pybind11::literals;

namespace {

constexpr int stop_pause_seconds = 10;
constexpr int interrupt_status = 130;  // 128 + SIGINT, as a shell reports it
constexpr int terminate_status = 143;  // 128 + SIGTERM
constexpr int crash_status = 1;
constexpr const char* call_timeout_key = "call_timeout_s";
constexpr double default_call_timeout = 600;  // long enough for a slow simulator's Make or Step

const char* missing_config_text =
    "kavrel configuration is required, pass it through "
    ".environment(env=\"kavrel\", env_config={kavrel:{\"id\": \"FrozenLake-v1\"}})";

// Collaborators looked up at call time (tests replace them).
// Modules taken whole, in one declaration as in one import statement.
kv::Collaborator signal_{"signal", "signal", kv::whole}, sys{"sys", "sys", kv::whole}, time_{"time", "time", kv::whole},
    traceback{"traceback", "traceback", kv::whole}, ray{"ray", "ray", kv::whole};
kv::Collaborator register_env{"register_env", "ray.tune.registry", "register_env"};
kv::Collaborator make_multi_agent{"make_multi_agent", "ray.rllib.env.multi_agent_env", "make_multi_agent"};
kv::Collaborator Actor{"Actor", "kavrel.utils.actor", "Actor"};
kv::Collaborator SimManager{"SimManager", "kavrel.ray.simregistry", "SimManager"};
kv::Collaborator strategy_class{"strategy_class", "kavrel.ray.simregistry", "strategy_class"};
kv::Collaborator EnvKavrelSelector{"EnvKavrelSelector", "kavrel.ray.simenv_selector", "EnvKavrelSelector"};
kv::Collaborator logger{kv::own_logger};
// Every manager constructed in this process and still alive.
kv::Own managers{"managers", [](py::module_) { return py::module_::import("weakref").attr("WeakSet")(); }};
// The status the process ends with once a signal has started the clean-up
// (None before).
kv::Own ending_status{"ending_status", [](py::module_) -> py::object { return py::none(); }};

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

// The managers alive now.
py::list alive() {
    py::list out;
    for (py::handle manager : managers.get()) out.append(manager);
    return out;
}

// The module's functions, declared here to keep their place among its attributes.
kv::Own warn_unknown_settings{"warn_unknown_settings",
                           [](py::module_ m) { return kv::def(m, "warn_unknown_settings", "config", &warn_unknown); }};
kv::Own live_managers{"live_managers", [](py::module_ m) { return kv::def(m, "live_managers", "", &alive); }};

// Ray Tune keeps a pickled copy of the creator: registering again hands the
// workers the manager as it is now.
void register_creator(py::object self) {
    if (py::bool_(self.attr("multi_agent")))
        register_env.get()("kavrel_multi_agent", self.attr("create_env_multi_agent"));
    else
        register_env.get()("kavrel", self.attr("create_env"));
}

// SIGTERM gets the manager's handler unless a handler of the user's own is in
// place: the default, Ray's (ray.init installs one that exits with 15, and a
// C handler beside it that aborts the process 3 s after the signal) and an
// earlier manager's are replaced. Called once Ray is up, as ray.init would
// replace it.
void install_terminate_handler(py::object self) {
    py::object signals = signal_.get();
    py::object current = signals.attr("getsignal")(signals.attr("SIGTERM"));
    py::object handler = self.attr("_handle_signal_terminate");
    // Any manager's, not only the last one's: a test or a script may have put an earlier one back.
    bool ours = py::getattr(current, "__func__", py::none()).is(handler.attr("__func__"));
    py::object module = py::getattr(current, "__module__", py::none());
    std::string from = py::isinstance<py::str>(module) ? module.cast<std::string>() : "";
    bool rays = from == "ray" || from.rfind("ray.", 0) == 0;
    if (!current.equal(signals.attr("SIG_DFL")) && !ours && !rays) return;
    signals.attr("signal")(signals.attr("SIGTERM"), handler);
}

void construct(py::object self, py::object strategy_compute, py::object config, py::object multi_agent) {
    py::object signals = signal_.get();
    signals.attr("signal")(signals.attr("SIGINT"), self.attr("_handle_signal_interrupt"));
    sys.get().attr("excepthook") = self.attr("_handle_excepthook");
    log("Spinning up the SimManager actor in Ray...");
    self.attr("call_timeout") = call_timeout_of(config);
    self.attr("sim_mgr") = Actor.get()(SimManager.get(), strategy_compute, config);
    install_terminate_handler(self);
    // Weakly held: a manager that is gone has had its simulators stopped by its trainer.
    managers.get().attr("add")(self);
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

// Stops the simulators of every manager of the process that has not ended its
// registry, then pauses. One registry that fails to stop does not keep the
// others running.
void stop_all_managers(py::object self) {
    py::list managers = live_managers.get()();
    if (!managers.contains(self) && !self.attr("sim_mgr").is_none()) managers.append(self);
    for (py::handle manager : managers) {
        try {
            manager.attr("sim_mgr").attr("sim_stop_all")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log("Failed to stop the simulators of a registry: " + std::string(py::str(e.value())));
        }
    }
    time_.get().attr("sleep")(stop_pause_seconds);
}

void handle_stop(py::object self, py::object status) {
    stop_all_managers(self);
    sys.get().attr("exit")(status);
}

// Ctrl-C (130) or SIGTERM (143): stops the simulators, then unwinds the main
// thread with KeyboardInterrupt (which Ray passes through a blocked ray.get,
// where it would turn a SystemExit into status 1); the exception hook ends
// the process with the signal's status. A second signal during the clean-up
// interrupts it.
void handle_signal(py::object self, int status, const char* message) {
    if (!ending_status.get().is_none()) kv::raise(PyExc_KeyboardInterrupt, "");
    ending_status.set(py::int_(status));
    log(message);
    stop_all_managers(self);
    kv::raise(PyExc_KeyboardInterrupt, "");
}

// An exception that reached the top of the main thread: one line on standard
// output, the simulators stopped, then the traceback (so the error is the last
// thing shown) and status 1. A signal that unwound to here ends with its
// status (130 for a Ctrl-C the handler did not see).
void handle_excepthook(py::object self, py::object exctype, py::object value, py::object tb) {
    if (PyType_Check(exctype.ptr()) &&
        PyObject_IsSubclass(exctype.ptr(), PyExc_KeyboardInterrupt) == 1) {
        if (ending_status.get().is_none()) {
            ending_status.set(py::int_(interrupt_status));
            log("Interrupt caught, cleaning up the simulators");
            stop_all_managers(self);
        }
        sys.get().attr("exit")(ending_status.get());
    }
    kv::print("Unhandled exception of type " +
              std::string(py::str(py::module_::import("kavrel.ray.simenv").attr("error_summary")(exctype, value))));
    stop_all_managers(self);
    sys.get().attr("stdout").attr("flush")();
    traceback.get().attr("print_exception")(exctype, value, tb);
    sys.get().attr("exit")(crash_status);
}

// The trainer's run is over and its simulators are stopped: ends the registry
// actor and leaves the process-wide clean-up to the other managers.
void end(py::object self) {
    managers.get().attr("discard")(self);
    py::object sim_mgr = self.attr("sim_mgr");
    if (sim_mgr.is_none()) return;
    self.attr("sim_mgr") = py::none();
    ray.get().attr("kill")(sim_mgr.attr("_actor_handle"));
}

}  // namespace

PYBIND11_MODULE(envhub, m) {
    kv::wire(m);
    m.doc() = "Environment manager: simulator registry, environment creator, interrupt clean-up.";

    kv::Class(m, "EnvManager")
        .def("__init__", "self, strategy_compute, config, multi_agent=False", &construct)
        .def("create_env", "self, env_config",
             [](py::object self, py::object env_config) { return self.attr("create")(env_config); })
        .def("create_env_multi_agent", "self, env_config",
             [](py::object self, py::object env_config) {
                 py::object cls = make_multi_agent.get()(self.attr("create"));
                 return cls(env_config);
             })
        .def("_handle_stop", "self, status=0", &handle_stop)
        .def("_handle_excepthook", "self, exctype, value, traceback", &handle_excepthook)
        .def("_handle_signal_interrupt", "self, signal, frame",
             [](py::object self, py::object, py::object) {
                 handle_signal(self, interrupt_status, "Interrupt caught, cleaning up the simulators");
             })
        .def("_handle_signal_terminate", "self, signal, frame",
             [](py::object self, py::object, py::object) {
                 handle_signal(self, terminate_status, "Termination requested, cleaning up the simulators");
             })
        .def("end", "self", &end)
        .def("create", "self, env_config", &create)
        .def("set_start_task", "self, scenario, reward_func", &set_start_task)
        .finish();
}
