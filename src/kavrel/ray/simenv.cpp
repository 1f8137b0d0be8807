// The RLlib environment of one simulator: waits until the registry reports the
// simulator reachable, then drives it through its own client, each call run to
// completion on the environment's private event loop.
#include "kv.hpp"

#include "../common.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace pybind11::literals;

namespace {

constexpr int attempt_pause_seconds = 5;
constexpr double default_call_timeout = 600;

// Collaborators looked up at call time (tests replace them).
// Modules taken whole, in one declaration as in one import statement.
kv::Collaborator client{"client", "kavrel.grpc.client.client", kv::whole}, asyncio{"asyncio", "asyncio", kv::whole},
    time_{"time", "time", kv::whole}, ray{"ray", "ray", kv::whole}, grpc{"grpc", "grpc", kv::whole};
// The module's own function, class and function, declared here to keep their
// place among its attributes.
py::object reduce_rpc_error(py::object error);
py::object report_simulator_error(py::object error);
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
py::str error_summary(py::object exctype, py::object value);
kv::Own error_summary_{"error_summary",
                       [](py::module_ m) { return kv::def(m, "error_summary", "exctype, value", &error_summary); }};
kv::Collaborator TaskSettableEnv{"TaskSettableEnv", "ray.rllib.env.apis.task_settable_env", "TaskSettableEnv"};
kv::Collaborator logger{kv::own_logger};
kv::Collaborator spaces{"spaces", "gymnasium", "spaces"};
kv::Collaborator np{"np", "numpy", kv::whole};
// Every observation from Reset and Step is checked against the observation
// space; False skips the check (the bench compares both).
kv::Setting CHECK_OBSERVATIONS{"CHECK_OBSERVATIONS", true};

std::string text(py::handle value) { return py::str(value); }

void log(const std::string& message) { logger.get().attr("log")(message); }

void log_sim(py::handle self, const std::string& message) {
    logger.get().attr("log")(message, common::tags_of(self.attr("sim_id")));
}

// None, or a value that is false (an empty text or dictionary).
bool missing(py::handle value) { return value.is_none() || !py::bool_(py::reinterpret_borrow<py::object>(value)); }

py::object run_async(py::handle self, py::object coro) {
    return self.attr("event_loop").attr("run_until_complete")(coro);
}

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
    self.attr("observation_space") = made.attr("observation_space");
    self.attr("action_space") = made.attr("action_space");
    self.attr("spec") = made.attr("spec");
    self.attr("max_steps") = env_config.attr("get")("max_steps", 200);
    self.attr("_max_episode_steps") = declared_time_limit(self.attr("spec"));
    self.attr("_elapsed_steps") = 0;
    return made;
}

// ---------------------------------------------------------------- observation check
//
// An observation that does not fit the declared space would fail far from its
// cause (in the policy's first layer, or RLlib's occasional check). Each one is
// checked where it arrives, for what is cheap to see, and as gymnasium's own
// `contains` sees it: an array's shape (what is not an array yet, as it would
// be made one), an integer within a Discrete, the keys of a Dict and the
// length of a Tuple (which takes a list or an array too), all the way down.
// Nothing else of a Box (bounds, dtype) is looked at.

struct Names {
    PyObject* shape = kv::interned("shape");
    PyObject* dtype = kv::interned("dtype");
    PyObject* kind = kv::interned("kind");
    PyObject* observation_space = kv::interned("observation_space");
    PyObject* observation_fit = kv::interned("_observation_fit");
    PyObject* check_observations = kv::interned("_check_observations");
};

const Names& names() { return kv::names<Names>(); }

// What an observation must be to fit one space, worked out once per space.
struct Fit {
    // box: an array, or what numpy makes one of with the space's dtype;
    // multi (MultiDiscrete, MultiBinary): an array, or a sequence made one.
    enum Kind { anything, box, multi, integer, mapping, sequence } kind = anything;
    py::object space;
    bool enabled = true;            // the environment's own setting (see construct)
    py::object ndarray, generic;    // numpy's array and scalar types
    py::object sequence_type;       // multi: collections.abc.Sequence
    py::object dtype;               // box
    std::vector<Py_ssize_t> shape;  // box, multi
    long long start = 0, n = 0;     // integer: start <= value < start + n
    std::vector<py::object> keys;   // mapping, in the space's order
    std::vector<Fit> items;         // mapping (one per key) and sequence
};

Fit fit_of(py::handle space) {
    Fit fit;
    fit.space = py::reinterpret_borrow<py::object>(space);
    py::object numpy = np.get();
    fit.ndarray = numpy.attr("ndarray");
    fit.generic = numpy.attr("generic");
    py::object kinds = spaces.get();
    if (py::isinstance(space, kinds.attr("Discrete"))) {
        fit.kind = Fit::integer;
        fit.start = py::int_(space.attr("start")).cast<long long>();
        fit.n = py::int_(space.attr("n")).cast<long long>();
    } else if (py::isinstance(space, kinds.attr("Box")) || py::isinstance(space, kinds.attr("MultiDiscrete")) ||
               py::isinstance(space, kinds.attr("MultiBinary"))) {
        fit.kind = py::isinstance(space, kinds.attr("Box")) ? Fit::box : Fit::multi;
        fit.dtype = space.attr("dtype");
        if (fit.kind == Fit::multi) fit.sequence_type = py::module_::import("collections.abc").attr("Sequence");
        for (py::handle d : space.attr("shape")) fit.shape.push_back(d.cast<Py_ssize_t>());
    } else if (py::isinstance(space, kinds.attr("Dict"))) {
        fit.kind = Fit::mapping;
        for (auto item : py::dict(space.attr("spaces"))) {
            fit.keys.push_back(py::reinterpret_borrow<py::object>(item.first));
            fit.items.push_back(fit_of(item.second));
        }
    } else if (py::isinstance(space, kinds.attr("Tuple"))) {
        fit.kind = Fit::sequence;
        for (py::handle sub : space.attr("spaces")) fit.items.push_back(fit_of(sub));
    }
    return fit;
}

std::string shape_text(const std::vector<Py_ssize_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

std::string article_type(py::handle value) { return kv::with_article(kv::type_name(value)); }

bool is_instance(PyObject* value, const py::object& type) {
    return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type.ptr()));
}

py::object attr_of(PyObject* value, PyObject* name) {
    PyObject* got = PyObject_GetAttr(value, name);
    if (!got) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(got);
}

// `make(value).shape`, or None when numpy cannot make an array of the value
// (a ragged list, a text that is no number): gymnasium's contains is false there.
template <class Make>
py::object made_shape(Make make) {
    try {
        return make().attr("shape");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
}

// The shape the value has as an observation of `fit` (a Box or a Multi*
// space), None when it is no array there.
py::object shape_of(const Fit& fit, PyObject* value) {
    if (is_instance(value, fit.ndarray)) return attr_of(value, names().shape);
    py::handle v(value);
    if (fit.kind == Fit::box) {
        if (PyLong_Check(value) || PyFloat_Check(value)) return py::tuple();
        return made_shape([&] { return np.get().attr("asarray")(v, "dtype"_a = fit.dtype); });
    }
    // A sequence is made an array; anything else (a number, a NumPy scalar) is no array.
    int is_sequence = PyObject_IsInstance(value, fit.sequence_type.ptr());
    if (is_sequence < 0) throw py::error_already_set();
    if (!is_sequence) return py::none();
    return made_shape([&] { return np.get().attr("array")(v); });
}

bool same_shape(py::handle dims, const std::vector<Py_ssize_t>& shape) {
    if (!PyTuple_Check(dims.ptr()) || PyTuple_GET_SIZE(dims.ptr()) != Py_ssize_t(shape.size())) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        Py_ssize_t d = PyLong_AsSsize_t(PyTuple_GET_ITEM(dims.ptr(), i));
        if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (d != shape[i]) return false;
    }
    return true;
}

std::string keys_text(py::handle keys) {
    py::list sorted = kv::builtin("sorted")(keys, "key"_a = kv::builtin("str"));
    return py::repr(sorted);
}

// A Discrete's value: a Python integer, or a NumPy integer scalar or 0-d
// integer array; else null.
py::object integer_of(const Fit& fit, PyObject* value) {
    if (PyLong_Check(value)) return py::reinterpret_borrow<py::object>(value);
    if (!is_instance(value, fit.ndarray) && !is_instance(value, fit.generic)) return {};
    std::string kind = py::str(attr_of(attr_of(value, names().dtype).ptr(), names().kind));
    if (kind != "i" && kind != "u") return {};
    py::object dims = attr_of(value, names().shape);
    if (!PyTuple_Check(dims.ptr()) || PyTuple_GET_SIZE(dims.ptr()) != 0) return {};
    PyObject* index = PyNumber_Index(value);
    if (!index) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(index);
}

// The items of a Tuple's value: a tuple's, a list's, or an array's along its
// first axis; null when it has none.
py::object items_of(const Fit& fit, PyObject* value) {
    if (PyTuple_Check(value) || PyList_Check(value)) return py::reinterpret_borrow<py::object>(value);
    if (!is_instance(value, fit.ndarray)) return {};
    PyObject* items = PySequence_Tuple(value);
    if (!items) {  // a 0-d array cannot be iterated
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(items);
}

// Why `value` does not fit, empty when it does. `path` learns where, inside
// the observation, the first misfit is.
std::string misfit(const Fit& fit, PyObject* value, std::string& path) {
    switch (fit.kind) {
    case Fit::anything:
        return {};
    case Fit::box:
    case Fit::multi: {
        py::object dims = shape_of(fit, value);
        if (dims.is_none()) return "is " + article_type(value) + ", not an array of shape " + shape_text(fit.shape);
        if (same_shape(dims, fit.shape)) return {};
        return "has shape " + text(dims) + ", not " + shape_text(fit.shape);
    }
    case Fit::integer: {
        py::object index = integer_of(fit, value);
        if (!index) return "is " + article_type(value) + ", not an integer";
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && v >= fit.start && v - fit.start < fit.n) return {};
        return "is " + std::string(py::str(index)) + ", not in " + std::to_string(fit.start) + ".." +
               std::to_string(fit.start + fit.n - 1);
    }
    case Fit::mapping: {
        if (!PyDict_Check(value)) return "is " + article_type(value) + ", not a dict";
        bool same_keys = PyDict_GET_SIZE(value) == Py_ssize_t(fit.keys.size());
        for (size_t i = 0; same_keys && i < fit.keys.size(); ++i) {
            PyObject* item = PyDict_GetItemWithError(value, fit.keys[i].ptr());
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                same_keys = false;
                break;
            }
            std::string why = misfit(fit.items[i], item, path);
            if (!why.empty()) {
                path = "[" + std::string(py::repr(fit.keys[i])) + "]" + path;
                return why;
            }
        }
        if (same_keys) return {};
        py::list expected;
        for (const py::object& key : fit.keys) expected.append(key);
        return "has the keys " + keys_text(py::handle(value)) + ", not " + keys_text(expected);
    }
    case Fit::sequence: {
        py::object items = items_of(fit, value);
        if (!items) return "is " + article_type(value) + ", not a tuple";
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        if (n != Py_ssize_t(fit.items.size()))
            return "has " + std::to_string(n) + " items, not " + std::to_string(fit.items.size());
        PyObject** each = PySequence_Fast_ITEMS(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::string why = misfit(fit.items[i], each[i], path);
            if (!why.empty()) {
                path = "[" + std::to_string(i) + "]" + path;
                return why;
            }
        }
        return {};
    }
    }
    return {};
}

// The fit of the environment's observation space, kept beside it in a capsule
// and worked out again when the space is replaced.
py::capsule observation_fit(py::handle self) {
    py::object space = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), names().observation_space));
    if (!space) throw py::error_already_set();
    PyObject* kept = PyObject_GetAttr(self.ptr(), names().observation_fit);
    if (kept) {
        py::capsule held = py::reinterpret_steal<py::capsule>(kept);
        if (held.get_pointer<Fit>()->space.is(space)) return held;
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    auto fit = std::make_unique<Fit>(fit_of(space));
    fit->enabled = kv::truth(py::getattr(self, names().check_observations, py::bool_(true)));
    py::capsule held(fit.release(), [](void* p) { delete static_cast<Fit*>(p); });
    if (PyObject_SetAttr(self.ptr(), names().observation_fit, held.ptr()) < 0) throw py::error_already_set();
    return held;
}

// An observation that `call` returned, checked against the observation space
// unless the module's setting or the environment's own (from its
// configuration, where the trainers carry the driver's setting) is off.
void check_observation(py::handle self, py::handle observation, const char* call) {
    if (!CHECK_OBSERVATIONS.original() && !kv::truth(CHECK_OBSERVATIONS.get())) return;
    py::capsule held = observation_fit(self);  // kept alive while the check runs
    const Fit& fit = *held.get_pointer<Fit>();
    if (!fit.enabled) return;
    std::string path;
    std::string why = misfit(fit, observation.ptr(), path);
    if (why.empty()) return;
    std::string where = path.empty() ? "the observation" : "observation" + path;
    kv::raise(PyExc_ValueError, "Simulator " + text(self.attr("sim_id")) + " (" +
                                    text(py::getattr(self, "sim_address", py::none())) + "): " + call +
                                    " returned an observation that does not fit the observation space " +
                                    text(py::repr(fit.space)) + ": " + where + " " + why);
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

// The first gRPC error in the chain of `error` (causes, contexts, and the cause
// a RayTaskError carries), with the exception that carried it across.
std::pair<py::object, py::object> find_rpc_error(py::handle error) {
    py::object rpc_error_type = grpc.get().attr("RpcError");
    py::object seen = py::set();
    py::list pending;
    pending.append(error);
    while (py::len(pending) > 0) {
        py::object current = pending.attr("pop")(0);
        if (current.is_none() || seen.contains(kv::builtin("id")(current))) continue;
        seen.attr("add")(kv::builtin("id")(current));
        py::object cause = py::getattr(current, "cause", py::none());
        if (py::isinstance(cause, rpc_error_type)) return {cause, current};
        if (py::isinstance(current, rpc_error_type)) return {current, current};
        pending.append(cause);
        pending.append(py::getattr(current, "__cause__", py::none()));
        pending.append(py::getattr(current, "__context__", py::none()));
    }
    return {py::none(), py::none()};
}

std::string call_status(py::handle rpc_error) {
    py::object code = rpc_error.attr("code")();
    return std::string(py::str(py::getattr(code, "name", code))) + ": " + text(rpc_error.attr("details")());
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
    }
    py::object reported = SimulatorError.get()(message);
    reported.attr("__cause__") = carrier;
    return reported;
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
