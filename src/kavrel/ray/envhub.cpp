// The environment manager: one simulator registry per training run, the
// environment creator registered with Ray Tune, and the process-wide clean-up
// on interrupt, termination or crash, which stops the simulators of every
// manager alive. The signal handlers and the exception hook are lent to the
// kit while it trains, in the process that trains only, and given back when
// the run ends.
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
// An ending waits this long for a registry that does not answer (Ray's own
// processes are gone, or busy) before it stops the simulators itself.
constexpr double ending_wait_seconds = 8;
// Each simulator stopped without its registry gets this long.
constexpr double direct_stop_seconds = 8;
constexpr double wait_slice_seconds = 0.1;
// How long a training iteration's look at what a registry launched may take.
constexpr double record_wait_seconds = 10;

const char* missing_config_text =
    "kavrel configuration is required, pass it through "
    ".environment(env=\"kavrel\", env_config={kavrel:{\"id\": \"FrozenLake-v1\"}})";

// Collaborators looked up at call time (tests replace them).
// Modules taken whole, in one declaration as in one import statement.
kv::Collaborator signal_{"signal", "signal", kv::whole}, sys{"sys", "sys", kv::whole}, time_{"time", "time", kv::whole},
    traceback{"traceback", "traceback", kv::whole}, ray{"ray", "ray", kv::whole},
    threading{"threading", "threading", kv::whole}, concurrent_futures{"concurrent_futures", "concurrent.futures", kv::whole};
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
// (None before; each run starts afresh).
kv::Own ending_status{"ending_status", [](py::module_) -> py::object { return py::none(); }};
// While a run has them: the handlers of SIGINT and SIGTERM and the exception
// hook that were in place before ("SIGINT", "SIGTERM", "excepthook"); None
// otherwise.
kv::Own lent_hooks{"lent_hooks", [](py::module_) -> py::object { return py::none(); }};
// The managers built since the hooks were lent: the last of them to end gives
// them back.
kv::Own borrowers{"borrowers", [](py::module_) { return py::module_::import("weakref").attr("WeakSet")(); }};
// After a run that ended by an exception: (the hook to give back, the id of
// that exception). The kit's hook stays until it has reported that exception.
kv::Own pending_report{"pending_report", [](py::module_) -> py::object { return py::none(); }};
// What each manager's registry has launched, as last seen: {manager: {sim id:
// record}}, a record being what stops the simulator without the registry.
kv::Own launch_records{"launch_records",
                       [](py::module_) { return py::module_::import("weakref").attr("WeakKeyDictionary")(); }};
// Set when a registry did not answer during an ending: Ray is taken as gone.
kv::Own registry_lost{"registry_lost", [](py::module_) -> py::object { return py::bool_(false); }};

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

// Whether `handler` is a manager's method `name` (any manager's, not only the
// last one's: a test or a script may have put an earlier one back).
bool kit_handler(py::handle handler, const char* name) {
    py::object owner = py::getattr(handler, "__self__", py::none());
    if (owner.is_none()) return false;
    py::object cls = py::module_::import("kavrel.ray.envhub").attr("EnvManager");
    return PyObject_IsInstance(owner.ptr(), cls.ptr()) == 1 &&
           py::str(py::getattr(handler, "__name__", py::none())).equal(py::str(name));
}

// A Ray worker process (a task or an actor, a Tune trainable among them):
// its signal handlers are Ray's, and the kit takes none of them there.
bool in_ray_worker() {
    try {
        py::object worker = py::module_::import("ray._private.worker").attr("global_worker");
        return py::getattr(worker, "mode", py::none()).equal(ray.get().attr("WORKER_MODE"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

bool on_main_thread() {
    py::object threads = threading.get();
    return threads.attr("current_thread")().is(threads.attr("main_thread")());
}

// The hooks in place before the run, taken once per run: the first manager of
// a run keeps what was there (the hook a finished run left to report its
// error stands for the one it will give back) and starts the run's state afresh.
py::dict lent() {
    py::object saved = lent_hooks.get();
    py::object interrupt = signal_.get().attr("getsignal")(signal_.get().attr("SIGINT"));
    // Still lent: a manager of the run is alive and its handler in place
    // (otherwise the run's managers are gone without ending, or someone put
    // other hooks back: a new run).
    if (!saved.is_none() && py::len(borrowers.get()) > 0 && kit_handler(interrupt, "_handle_signal_interrupt"))
        return saved;
    borrowers.get().attr("clear")();
    py::dict fresh;
    fresh["SIGINT"] = interrupt;
    py::object hook = sys.get().attr("excepthook");
    py::object pending = pending_report.get();
    if (!pending.is_none() && kit_handler(hook, "_handle_excepthook")) hook = pending[py::int_(0)];
    fresh["excepthook"] = hook;
    pending_report.set(py::none());
    ending_status.set(py::none());
    registry_lost.set(py::bool_(false));
    lent_hooks.set(fresh);
    return fresh;
}

// SIGTERM gets the manager's handler unless a handler of the user's own is in
// place: the default, Ray's (ray.init installs one that exits with 15, and a
// C handler beside it that aborts the process 3 s after the signal) and an
// earlier manager's are replaced. Called once Ray is up, as ray.init would
// replace it.
void install_terminate_handler(py::object self, py::dict saved) {
    py::object signals = signal_.get();
    py::object current = signals.attr("getsignal")(signals.attr("SIGTERM"));
    if (!saved.contains("SIGTERM")) saved["SIGTERM"] = current;
    bool ours = kit_handler(current, "_handle_signal_terminate");
    py::object module = py::getattr(current, "__module__", py::none());
    std::string from = py::isinstance<py::str>(module) ? module.cast<std::string>() : "";
    bool rays = from == "ray" || from.rfind("ray.", 0) == 0;
    if (!current.equal(signals.attr("SIG_DFL")) && !ours && !rays) return;
    signals.attr("signal")(signals.attr("SIGTERM"), self.attr("_handle_signal_terminate"));
}

// Gives back the hooks the run took, where they are still the kit's (one the
// user installed meanwhile stays). `failing`: the id of the exception on its
// way out of the run, or None; the exception hook then stays until it has
// reported that one.
void give_back(py::object failing) {
    py::object saved_hooks = lent_hooks.get();
    if (saved_hooks.is_none() || !on_main_thread()) return;
    py::dict saved = saved_hooks;
    lent_hooks.set(py::none());
    py::object signals = signal_.get();
    const std::pair<const char*, const char*> handlers[] = {{"SIGINT", "_handle_signal_interrupt"},
                                                            {"SIGTERM", "_handle_signal_terminate"}};
    for (const auto& [sig, name] : handlers) {
        if (!saved.contains(sig)) continue;
        py::object number = signals.attr(sig);
        if (kit_handler(signals.attr("getsignal")(number), name)) signals.attr("signal")(number, saved[sig]);
    }
    if (!kit_handler(sys.get().attr("excepthook"), "_handle_excepthook")) return;
    if (failing.is_none())
        sys.get().attr("excepthook") = saved["excepthook"];
    else
        pending_report.set(py::make_tuple(saved["excepthook"], failing));
}

void construct(py::object self, py::object strategy_compute, py::object config, py::object multi_agent) {
    bool driver = !in_ray_worker();
    py::dict saved;
    if (driver) {
        saved = lent();
        // A manager is built as a run starts, never while one ends: the
        // ending state is this run's from here on.
        ending_status.set(py::none());
        registry_lost.set(py::bool_(false));
        py::object signals = signal_.get();
        signals.attr("signal")(signals.attr("SIGINT"), self.attr("_handle_signal_interrupt"));
        sys.get().attr("excepthook") = self.attr("_handle_excepthook");
    }
    log("Spinning up the SimManager actor in Ray...");
    self.attr("call_timeout") = call_timeout_of(config);
    self.attr("sim_mgr") = Actor.get()(SimManager.get(), strategy_compute, config);
    if (driver) {
        install_terminate_handler(self, saved);
        borrowers.get().attr("add")(self);
    }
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

std::string text(py::handle value) { return py::str(value); }

// Whether Ray's own processes on this machine have ended (a signal to the
// whole process group ends them with the driver), or a registry did not
// answer during this ending: Ray calls would then wait for ever.
bool ray_gone() {
    if (kv::truth(registry_lost.get())) return true;
    try {
        py::object node = py::getattr(py::module_::import("ray._private.worker"), "_global_node", py::none());
        if (node.is_none()) return false;
        for (py::handle item : node.attr("dead_processes")()) {
            std::string name = py::str(item[py::int_(0)]);
            if (name == "raylet" || name == "gcs_server") return true;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return false;
}

kv::Own ray_is_gone{"ray_is_gone", [](py::module_ m) { return kv::def(m, "ray_is_gone", "", &ray_gone); }};

py::object actor_handle(py::handle sim_mgr) { return py::getattr(sim_mgr, "_actor_handle", py::none()); }

// Asks the registry what it has launched and keeps the answer, for a clean-up
// that cannot reach it. A registry that does not answer in time leaves the
// last answer in place.
void note_launches(py::object self) {
    py::object handle = actor_handle(self.attr("sim_mgr"));
    if (handle.is_none()) return;
    try {
        py::object ref = handle.attr("sim_launch_records").attr("remote")();
        launch_records.get()[self] = ray.get().attr("get")(ref, "timeout"_a = record_wait_seconds);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log("Could not read what the simulator registry launched: " + text(e.value()));
    }
}

// Stops the simulators the manager's registry launched (as last seen) without
// the registry: all at once, each within a bound. Each one stopped is logged,
// and so is each one that could not be, with where it may still run.
void stop_directly(py::handle manager) {
    py::object all = launch_records.get();
    py::object found = all.attr("pop")(manager, py::none());
    if (found.is_none() || py::len(found) == 0) return;
    py::dict records = found;
    py::module_ futures_mod = concurrent_futures.get();
    py::object pool = futures_mod.attr("ThreadPoolExecutor")("max_workers"_a = 8);
    std::vector<std::pair<py::object, py::object>> tasks;  // (record, future)
    for (auto item : records) {
        py::object record = py::reinterpret_borrow<py::object>(item.second);
        py::object cls = py::module_::import(text(record["module"]).c_str()).attr(record["class"]);
        tasks.emplace_back(record, pool.attr("submit")(cls.attr("stop_recorded"), record, direct_stop_seconds));
    }
    py::list futures;
    for (auto& task : tasks) futures.append(task.second);
    futures_mod.attr("wait")(futures, "timeout"_a = direct_stop_seconds + 2);
    pool.attr("shutdown")("wait"_a = false);
    for (auto& [record, future] : tasks) {
        std::string id = text(record["id"]), where = text(record["where"]);
        if (!kv::truth(future.attr("done")())) {
            log("Could not stop simulator " + id + " within " + std::to_string(int(direct_stop_seconds)) +
                " s: it may still run as " + where);
            continue;
        }
        py::object error = future.attr("exception")();
        if (!error.is_none())
            log("Could not stop simulator " + id + ": it may still run as " + where + ": " + kv::type_name(error) +
                ": " + text(error));
        else
            log("Stopped simulator " + id + " without its registry: " + where);
    }
}

// Stops the simulators of the manager's registry through the registry,
// waiting while Ray's processes live and at most `bound` seconds (None: no
// bound); where the registry cannot, stops them without it. Returns whether
// the registry stopped them.
bool stop_simulators_of(py::handle manager, py::object bound) {
    py::object sim_mgr = manager.attr("sim_mgr");
    if (sim_mgr.is_none()) return false;
    py::object handle = actor_handle(sim_mgr);
    if (handle.is_none()) {  // not a Ray actor: nothing to wait for
        sim_mgr.attr("sim_stop_all")();
        return true;
    }
    std::string why = "Ray's own processes are gone";
    if (!ray_gone()) {
        try {
            py::object clock = py::module_::import("time").attr("monotonic");
            double deadline = bound.is_none() ? 0 : clock().cast<double>() + py::float_(bound).cast<double>();
            py::object ref = handle.attr("sim_stop_all").attr("remote")();
            py::list refs;
            refs.append(ref);
            for (;;) {
                py::tuple waited = ray.get().attr("wait")(refs, "timeout"_a = wait_slice_seconds);
                if (py::len(waited[0]) > 0) {
                    ray.get().attr("get")(ref);
                    launch_records.get().attr("pop")(manager, py::none());
                    return true;
                }
                if (ray_gone()) break;
                if (!bound.is_none() && clock().cast<double>() >= deadline) {
                    registry_lost.set(py::bool_(true));
                    why = "it did not answer within " + text(bound) + " s";
                    break;
                }
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log("Failed to stop the simulators of a registry: " + text(e.value()));
            why = "it failed";
        }
    }
    py::object records = launch_records.get().attr("get")(manager, py::dict());
    if (py::len(records) > 0) {
        log("The simulator registry cannot stop its simulators (" + why + "): stopping its " +
            std::to_string(py::len(records)) + " simulators without it");
        stop_directly(manager);
    }
    return false;
}

// Stops the simulators of every manager of the process that has not ended its
// registry, then pauses unless Ray is gone. One registry that fails
// to stop does not keep the others running, and none holds the ending longer
// than a bound.
void stop_all_managers(py::object self) {
    py::list managers = live_managers.get()();
    if (!managers.contains(self) && !self.attr("sim_mgr").is_none()) managers.append(self);
    for (py::handle manager : managers) {
        try {
            stop_simulators_of(manager, py::float_(ending_wait_seconds));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log("Failed to stop the simulators of a registry: " + text(e.value()));
        }
    }
    // The pause lets the simulators' and Ray's last lines land first; with
    // Ray gone there is nothing to wait for.
    if (!ray_gone()) time_.get().attr("sleep")(stop_pause_seconds);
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

// Whether `value` is the exception with id `id`, or carries it as its cause
// or context.
bool is_or_carries(py::handle value, py::handle id) {
    py::object seen = py::set();
    py::object current = py::reinterpret_borrow<py::object>(value);
    std::vector<py::object> pending = {current};
    while (!pending.empty()) {
        current = pending.back();
        pending.pop_back();
        if (current.is_none()) continue;
        py::object key = kv::builtin("id")(current);
        if (seen.contains(key)) continue;
        if (key.equal(id)) return true;
        seen.attr("add")(key);
        pending.push_back(py::getattr(current, "__cause__", py::none()));
        pending.push_back(py::getattr(current, "__context__", py::none()));
    }
    return false;
}

// An exception that reached the top of the main thread: one line on standard
// output, the simulators stopped, then the traceback (so the error is the last
// thing shown) and status 1. A signal that unwound to here ends with its
// status (130 for a Ctrl-C the handler did not see). Once the run is over the
// hook is here only for the exception that ended it: it gives the hook from
// before the run back first, and hands that one any other exception.
void handle_excepthook(py::object self, py::object exctype, py::object value, py::object tb) {
    py::object pending = pending_report.get();
    if (!pending.is_none() && lent_hooks.get().is_none()) {
        py::object before = pending[py::int_(0)];
        pending_report.set(py::none());
        if (kit_handler(sys.get().attr("excepthook"), "_handle_excepthook")) sys.get().attr("excepthook") = before;
        if (!is_or_carries(value, pending[py::int_(1)])) {
            before(exctype, value, tb);
            return;
        }
    }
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
// actor and leaves the process-wide clean-up to the other managers. The last
// manager of the run gives the hooks back (`failing`: the id of the exception
// on its way out of the run, or None).
void end(py::object self, py::object failing) {
    managers.get().attr("discard")(self);
    launch_records.get().attr("pop")(self, py::none());
    py::object lenders = borrowers.get();
    if (lenders.attr("__contains__")(self).cast<bool>()) {
        lenders.attr("discard")(self);
        if (py::len(lenders) == 0) give_back(failing);
    }
    if (ray_gone()) {
        // Ray Tune's exit hook deletes the registered environments from Ray's
        // store: with Ray gone it would retry for seconds at exit, then print
        // a traceback.
        try {
            py::module_::import("atexit").attr("unregister")(
                py::module_::import("ray.tune.registry").attr("_unregister_all"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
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
        .def("end", "self, failing=None", &end)
        .def("note_launches", "self", &note_launches)
        .def("stop_simulators", "self",
             [](py::object self) { return stop_simulators_of(self, py::none()); })
        .def("create", "self, env_config", &create)
        .def("set_start_task", "self, scenario, reward_func", &set_start_task)
        .finish();
}
