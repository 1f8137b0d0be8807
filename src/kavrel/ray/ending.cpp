// How a training run ends. Each train() call borrows the process's hooks (the
// SIGINT, SIGTERM and SIGHUP handlers on the main thread, the exception hook
// on any) and gives them back on every way out of it; the hooks stop the
// simulators of every environment manager of the process, through its
// registry or, where the registry cannot answer, by the label each launch
// carries; and whether Ray is gone is told from Ray's own processes.
#include "kv.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace {

constexpr int crash_status = 1;
constexpr int interrupt_status = 128 + 2;  // as a shell reports a SIGINT
constexpr int stop_pause_seconds = 10;
// A registry's stops get this long while Ray lives: Docker stops a container
// whose first process ignores SIGTERM after 10 s, then it is removed.
constexpr double registry_wait_seconds = 14;
// The stops and the pause of an ending, within the 20 s grace period the
// README asks for (Ray's shutdown takes the rest).
constexpr double ending_budget_seconds = 17;
// Each simulator stopped without its registry gets this long.
constexpr double direct_stop_seconds = 8;
constexpr double wait_slice_seconds = 0.1;

// Collaborators looked up at call time (tests replace them).
// Modules taken whole, in one declaration as in one import statement.
kv::Collaborator signal_{"signal", "signal", kv::whole}, sys{"sys", "sys", kv::whole}, time_{"time", "time", kv::whole},
    traceback{"traceback", "traceback", kv::whole}, ray{"ray", "ray", kv::whole},
    threading{"threading", "threading", kv::whole}, concurrent_futures{"concurrent_futures", "concurrent.futures", kv::whole};
kv::Collaborator strategy_class{"strategy_class", "kavrel.ray.simregistry", "strategy_class"};
kv::Collaborator error_summary{"error_summary", "kavrel.ray.simenv", "error_summary"};
kv::Collaborator logger{kv::own_logger};
// Every environment manager built in this process and still alive.
kv::Own managers{"managers", [](py::module_) { return py::module_::import("weakref").attr("WeakSet")(); }};
// The run in progress (one train() call or several, nested or on other
// threads), or None: {"depth": calls inside, "saved": {hook: what was there
// before}, "status": the status a signal ends the process with, or None}.
kv::Own run_state{"run_state", [](py::module_) -> py::object { return py::none(); }};
// After a run that ended by an exception on the main thread: (the hook from
// before, that exception, the run's status). The kit's hook stays for that one
// exception only.
kv::Own pending_report{"pending_report", [](py::module_) -> py::object { return py::none(); }};

// The signals a run takes, with the line that says why it ends.
struct Ending {
    const char* name;
    const char* message;
};
const Ending endings[] = {{"SIGINT", "Interrupt caught, cleaning up the simulators"},
                          {"SIGTERM", "Termination requested, cleaning up the simulators"},
                          {"SIGHUP", "Hang-up received, cleaning up the simulators"}};

std::string text(py::handle value) { return py::str(value); }

// A closed terminal (SIGHUP) may fail every write: the clean-up goes on.
void log(const std::string& message) {
    try {
        logger.get().attr("log")(message);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object state_of(const char* key) {
    py::object state = run_state.get();
    return state.is_none() ? py::object(py::none()) : py::object(state[py::str(key)]);
}

bool on_main_thread() {
    py::object threads = threading.get();
    return threads.attr("current_thread")().is(threads.attr("main_thread")());
}

// A Ray worker process (a task or an actor, a Tune trainable among them):
// its signal handlers and hook are Ray's, and the kit takes none of them there.
bool in_ray_worker() {
    try {
        py::object worker = py::module_::import("ray._private.worker").attr("global_worker");
        return py::getattr(worker, "mode", py::none()).equal(ray.get().attr("WORKER_MODE"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Whether Ray's own processes on this machine have ended (a signal to the
// whole process group ends them with the driver): Ray calls would then wait
// for ever.
bool ray_gone() {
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

// ---------------------------------------------------------------- stopping

// Stops, without the registry, what the run of `manager` launched: the
// strategy finds its simulators by the run's label and stops each within a
// bound, all at once. Each one stopped is logged, and so is each one that
// could not be, with where it may still run.
void stop_labelled(py::handle manager, const std::string& why) {
    py::object cls;
    try {
        cls = strategy_class.get()(manager.attr("strategy"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;  // a strategy the registry refused launched nothing
    }
    py::object find = py::getattr(cls, "find_labelled", py::none());
    if (find.is_none()) return;
    py::object run_id = manager.attr("run_id"), launch = manager.attr("launch_config");
    py::list found;
    try {
        found = find(run_id, launch, direct_stop_seconds);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log("Could not look for the simulators of run " + text(run_id) + " (" + why + "): " +
            kv::type_name(e.value()) + ": " + text(e.value()) + ": they may still run as " +
            text(cls.attr("labelled_where")(run_id, launch)));
        return;
    }
    if (py::len(found) == 0) return;
    log("The simulator registry cannot stop its simulators (" + why + "): stopping its " +
        std::to_string(py::len(found)) + " simulators without it");
    py::module_ futures_mod = concurrent_futures.get();
    py::object pool = futures_mod.attr("ThreadPoolExecutor")("max_workers"_a = 8);
    std::vector<std::pair<py::object, py::object>> tasks;  // (record, future)
    for (py::handle record : found)
        tasks.emplace_back(py::reinterpret_borrow<py::object>(record),
                           pool.attr("submit")(cls.attr("stop_recorded"), record, direct_stop_seconds));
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

// Stops the simulators of `manager`'s registry through the registry, waiting
// while Ray's processes live and at most `bound` seconds (None: no bound);
// where the registry cannot, finds and stops them by the run's label. Returns
// whether the registry stopped them.
bool stop_simulators(py::object manager, py::object bound) {
    py::object sim_mgr = py::getattr(manager, "sim_mgr", py::none());
    if (sim_mgr.is_none()) return false;  // ended: its simulators are stopped
    py::object handle = py::getattr(sim_mgr, "_actor_handle", py::none());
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
                    return true;
                }
                if (ray_gone()) break;
                if (!bound.is_none() && clock().cast<double>() >= deadline) {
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
    stop_labelled(manager, why);
    return false;
}

// The managers alive now.
py::list alive() {
    py::list out;
    for (py::handle manager : managers.get()) out.append(manager);
    return out;
}

// Stops the simulators of every manager of the process that has not ended its
// registry, then pauses (unless Ray is gone) so that the simulators' and Ray's
// last lines land before the ending's own. One registry that fails to stop
// does not keep the others running, and the whole stays within the ending's
// budget.
void stop_everything() {
    py::object clock = py::module_::import("time").attr("monotonic");
    double start = clock().cast<double>();
    for (py::handle manager : alive()) {
        if (py::getattr(manager, "sim_mgr", py::none()).is_none()) continue;
        try {
            stop_simulators(py::reinterpret_borrow<py::object>(manager), py::float_(registry_wait_seconds));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log("Failed to stop the simulators of a registry: " + text(e.value()));
        }
    }
    if (ray_gone()) return;
    double left = ending_budget_seconds - (clock().cast<double>() - start);
    // The whole pause as the whole number it is (the log and the tests read it so).
    if (left >= stop_pause_seconds) time_.get().attr("sleep")(stop_pause_seconds);
    else if (left > 0) time_.get().attr("sleep")(left);
}

// ---------------------------------------------------------------- the hooks

kv::Own handle_signal_fn{"handle_signal", [](py::module_ m) {
    return kv::def(m, "handle_signal", "signum, frame", [](py::object signum, py::object) {
        py::object state = run_state.get();
        // A second signal interrupts the clean-up; one after the run (a
        // handler someone kept) ends the wait as Python's would.
        if (state.is_none() || !state[py::str("status")].is_none()) kv::raise(PyExc_KeyboardInterrupt, "");
        int number = signum.cast<int>();
        state[py::str("status")] = py::int_(128 + number);
        for (const Ending& ending : endings)
            if (signum.equal(signal_.get().attr(ending.name))) log(ending.message);
        stop_everything();
        // KeyboardInterrupt, which Ray passes through a blocked ray.get (a
        // SystemExit there becomes status 1); the exception hook ends the
        // process with the signal's status.
        kv::raise(PyExc_KeyboardInterrupt, "");
    });
}};

// An exception that reached the top of the main thread: one line on standard
// output, the simulators stopped, then the traceback (so the error is the
// last thing shown) and status 1. A signal that unwound to here ends with its
// status (130 for a Ctrl-C the handler did not see). Once the run is over the
// hook is here only for the exception that ended it: it gives the hook from
// before back first, and hands that one any other exception.
kv::Own excepthook_fn{"excepthook", [](py::module_ m) {
    return kv::def(m, "excepthook", "exctype, value, traceback",
                   [](py::object exctype, py::object value, py::object tb) {
        py::object pending = pending_report.get();
        py::object status = state_of("status");
        if (run_state.get().is_none()) {
            py::object before = pending.is_none() ? sys.get().attr("__excepthook__") : py::object(pending[py::int_(0)]);
            pending_report.set(py::none());
            if (py::object(sys.get().attr("excepthook")).is(excepthook_fn.get())) sys.get().attr("excepthook") = before;
            py::object mine = pending.is_none() ? py::object(py::none()) : py::object(pending[py::int_(1)]);
            if (mine.is_none() || kv::find_in_chain(value, [&](py::handle e) { return e.is(mine); }).is_none()) {
                before(exctype, value, tb);
                return;
            }
            status = pending[py::int_(2)];
        }
        if (PyType_Check(exctype.ptr()) && PyObject_IsSubclass(exctype.ptr(), PyExc_KeyboardInterrupt) == 1) {
            if (status.is_none()) {
                status = py::int_(interrupt_status);
                log("Interrupt caught, cleaning up the simulators");
                stop_everything();
            }
            sys.get().attr("exit")(status);
        }
        kv::print("Unhandled exception of type " + text(error_summary.get()(exctype, value)));
        stop_everything();
        sys.get().attr("stdout").attr("flush")();
        traceback.get().attr("print_exception")(exctype, value, tb);
        sys.get().attr("exit")(crash_status);
    });
}};

bool is_kits(py::handle handler) { return handler.is(handle_signal_fn.get()); }

// SIGTERM and SIGHUP are taken where their handler is the default, Ray's
// (ray.init installs one that exits with 15, and a C handler beside it that
// aborts the process 3 s after the signal) or one Ray put back; a handler of
// the user's own and an ignored signal (nohup) stay. Called as a run starts
// and again once a manager has brought Ray up, as ray.init replaces them.
void take_termination(py::dict saved) {
    py::object signals = signal_.get();
    for (const char* name : {"SIGTERM", "SIGHUP"}) {
        py::object number = signals.attr(name);
        py::object current = signals.attr("getsignal")(number);
        if (is_kits(current)) continue;
        py::object module = py::getattr(current, "__module__", py::none());
        std::string from = py::isinstance<py::str>(module) ? module.cast<std::string>() : "";
        bool rays = from == "ray" || from.rfind("ray.", 0) == 0;
        if (!current.equal(signals.attr("SIG_DFL")) && !rays) continue;
        // What was there when the run began goes back, unless Ray came up since.
        if (!saved.contains(name) || rays) saved[name] = current;
        signals.attr("signal")(number, handle_signal_fn.get());
    }
}

// A train() call begins: the first one of a run takes the hooks (the hook a
// finished run left to report its error stands for the one it will give
// back); a call on the main thread takes the signal handlers if no call has.
void lend() {
    py::object state = run_state.get();
    if (state.is_none()) {
        py::dict fresh;
        fresh["depth"] = 0;
        fresh["saved"] = py::dict();
        fresh["status"] = py::none();
        run_state.set(fresh);
        state = fresh;
    }
    state[py::str("depth")] = py::int_(state[py::str("depth")].cast<long>() + 1);
    if (in_ray_worker()) return;
    py::dict saved = state[py::str("saved")];
    if (!saved.contains("excepthook")) {
        py::object hook = sys.get().attr("excepthook");
        py::object pending = pending_report.get();
        if (!pending.is_none() && hook.is(excepthook_fn.get())) hook = pending[py::int_(0)];
        pending_report.set(py::none());
        saved["excepthook"] = hook;
        sys.get().attr("excepthook") = excepthook_fn.get();
    }
    // Signal handlers can be installed from the main thread only.
    if (saved.contains("SIGINT") || !on_main_thread()) return;
    py::object signals = signal_.get();
    saved["SIGINT"] = signals.attr("getsignal")(signals.attr("SIGINT"));
    signals.attr("signal")(signals.attr("SIGINT"), handle_signal_fn.get());
    take_termination(saved);
}

// A train() call ends (`failing`: the exception on its way out, or None); the
// last one of the run gives back the hooks it took where they are still the
// kit's (one the user installed meanwhile stays). An exception on its way to
// the top of the main thread keeps the kit's hook for that exception.
void give_back(py::object failing) {
    py::object state = run_state.get();
    if (state.is_none()) return;
    long depth = state[py::str("depth")].cast<long>() - 1;
    state[py::str("depth")] = py::int_(depth);
    if (depth > 0) return;
    run_state.set(py::none());
    py::dict saved = state[py::str("saved")];
    py::object signals = signal_.get();
    for (const Ending& ending : endings) {
        if (!saved.contains(ending.name)) continue;
        py::object number = signals.attr(ending.name);
        if (is_kits(signals.attr("getsignal")(number))) signals.attr("signal")(number, saved[ending.name]);
    }
    if (!saved.contains("excepthook") || !py::object(sys.get().attr("excepthook")).is(excepthook_fn.get())) return;
    if (failing.is_none() || !on_main_thread())
        sys.get().attr("excepthook") = saved["excepthook"];
    else
        pending_report.set(py::make_tuple(saved["excepthook"], failing, state[py::str("status")]));
}

// A manager built in this process joins the clean-up (weakly held: a manager
// that is gone has had its simulators stopped by its trainer). In a run on
// the main thread, the termination handlers are taken again where bringing Ray
// up replaced them.
void enlist(py::object manager) {
    managers.get().attr("add")(manager);
    py::object state = run_state.get();
    if (state.is_none() || in_ray_worker() || !on_main_thread()) return;
    py::dict saved = state[py::str("saved")];
    if (saved.contains("SIGINT")) take_termination(saved);
}

}  // namespace

PYBIND11_MODULE(ending, m) {
    kv::wire(m);
    m.doc() = "How a training run ends: the hooks each train() call lends, the clean-up they run.";

    kv::def(m, "lend", "", &lend);
    kv::def(m, "give_back", "failing=None", &give_back);
    kv::def(m, "enlist", "manager", &enlist);
    kv::def(m, "live_managers", "", &alive);
    kv::def(m, "stop_simulators", "manager, bound=None", &stop_simulators);
    kv::def(m, "stop_everything", "", &stop_everything);
}
