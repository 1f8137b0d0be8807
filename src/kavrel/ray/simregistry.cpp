// The simulator registry: launches simulators through one launch strategy,
// answers whether each is reachable yet, and stops them. Runs as a Ray actor.
#include "kv.hpp"

#include "../common.hpp"

#include <string>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
// Modules taken whole, in one declaration as in one import statement.
kv::Collaborator concurrent_futures{"concurrent_futures", "concurrent.futures", kv::whole},
    hashlib{"hashlib", "hashlib", kv::whole}, socket_{"socket", "socket", kv::whole}, uuid{"uuid", "uuid", kv::whole},
    grpc{"grpc", "grpc", kv::whole}, ray{"ray", "ray", kv::whole};
kv::Collaborator SimStrategy{"SimStrategy", "kavrel.ray.simlauncher", "SimStrategy"};
kv::Collaborator SimLocal{"SimLocal", "kavrel.ray.attachedsim", "SimLocal"};
kv::Collaborator SimDocker{"SimDocker", "kavrel.ray.containersim", "SimDocker"};
kv::Collaborator SimKubernetes{"SimKubernetes", "kavrel.ray.podsim", "SimKubernetes"};
kv::Collaborator logger{kv::own_logger};

bool is_false(py::handle value) { return value.ptr() == Py_False; }

// The launch strategies by name, in the order the names are compared: the one
// list of the names the kit knows.
const std::pair<const char*, const kv::Collaborator<>*> strategies[] = {
    {"docker", &SimDocker}, {"kubernetes", &SimKubernetes}, {"local", &SimLocal}};

// The class of the strategy named `strategy`; an unknown name is refused with
// the known ones.
py::object strategy_class(py::object strategy) {
    std::string known;
    for (const auto& [name, cls] : strategies) {
        if (strategy.equal(py::str(name))) return cls->get();
        known += (known.empty() ? "\"" : ", \"") + std::string(name) + "\"";
    }
    kv::raise(PyExc_Exception,
              "Unknown strategy: " + std::string(py::str(strategy)) + " (known strategies: " + known + ")");
}

// The module's function, declared here to keep its place among its attributes.
kv::Own strategy_class_fn{"strategy_class",
                          [](py::module_ m) { return kv::def(m, "strategy_class", "strategy", &strategy_class); }};

// `run_id`: the label each launch carries, by which a driver that cannot
// reach the registry finds what it launched (None: no label).
void construct(py::object self, py::object strategy, py::object config, py::object run_id) {
    self.attr("strategy") = strategy;
    self.attr("config") = config;
    self.attr("sims") = py::dict();
    self.attr("sim_cls") = strategy_class(strategy);
    if (!run_id.is_none()) self.attr("run_id") = run_id;
}

py::object generate_sim_id() {
    py::object hex = uuid.get().attr("uuid4")().attr("hex");
    py::str digest = hashlib.get().attr("md5")(hex.attr("encode")("utf-8")).attr("hexdigest")();
    return py::str("sim-") + digest[py::slice(0, 10, 1)];
}

py::object get_free_port() {
    py::object socket = socket_.get();
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    py::object port;
    try {
        sock.attr("bind")(py::make_tuple("", 0));
        port = sock.attr("getsockname")()[py::int_(1)];
    } catch (...) {
        kv::pass_if_ended();
        sock.attr("close")();
        throw;
    }
    sock.attr("close")();
    return port;
}

py::object create(py::object self) {
    // Once stop-all has run the run is ending: a launch now would outlive it.
    if (kv::truth(py::getattr(self, "stopping_all", py::bool_(false))))
        kv::raise(PyExc_Exception, "The simulator registry has stopped its simulators: the run is ending");
    py::object sim_id = self.attr("generate_sim_id")();
    py::object port = self.attr("_get_free_port")();
    py::object sim = self.attr("sim_cls")(sim_id, self.attr("config"), port);
    py::object run_id = py::getattr(self, "run_id", py::none());
    if (!run_id.is_none()) sim.attr("run_id") = run_id;
    // Registered before the start: a simulator whose start fails is still
    // counted and stopped with the others.
    self.attr("sims")[sim_id] = sim;
    sim.attr("start")();
    return sim_id;
}

py::object lookup(py::object self, py::object sim_id) {
    py::dict sims = self.attr("sims");
    if (sims.contains(sim_id)) return sims[sim_id];
    logger.get().attr("log")(py::str("Sim ") + py::str(sim_id) + py::str(" not found"));
    return py::bool_(false);
}

py::object get_address(py::object self, py::object sim_id) {
    logger.get().attr("log")("Getting sim address", common::tags_of(sim_id));
    py::object sim = self.attr("_get_sim")(sim_id);
    if (is_false(sim)) return py::none();
    py::object address = sim.attr("get_address")();
    if (address.is_none() || py::isinstance<py::str>(address)) return address;
    return ray.get().attr("get")(address);  // a reference to the address
}

bool mark_set(py::handle sim, const char* mark) {
    return py::bool_(py::getattr(sim, mark, py::bool_(false)));
}

// Whether a TCP connection to `address` ("host:port") opens.
bool port_opens(py::object, py::object address) {
    py::object socket = socket_.get();
    py::object sock;
    try {
        py::list parts = address.attr("split")(":");
        if (py::len(parts) != 2) return false;
        py::object host = parts[0];
        py::object port = kv::builtin("int")(parts[1]);
        sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
        sock.attr("connect")(py::make_tuple(host, port));
        sock.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (sock) sock.attr("close")();
        return false;
    }
    return true;
}

// Whether a gRPC channel to `address` becomes ready within 5 s.
bool grpc_answers(py::object id, py::object address) {
    py::object channels = grpc.get();
    py::object channel;
    try {
        channel = channels.attr("insecure_channel")(address);
        channels.attr("channel_ready_future")(channel).attr("result")("timeout"_a = 5);
        logger.get().attr("log")(py::str("Channel is ready (address: ") + py::str(address) + py::str(")"),
                                 common::tags_of(id));
        channel.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (channel) channel.attr("close")();
        return false;
    }
    return true;
}

// A readiness probe: false while the simulator is unknown or has no id or
// address; once `attempt` succeeds, the simulator keeps `mark` and is not
// probed again. An attempt answers false for every failure of its own
// connection; errors of the strategy's get_id/get_address reach the caller.
bool probe(py::object self, py::object sim_id, const char* mark, bool (*attempt)(py::object, py::object)) {
    py::object sim = self.attr("_get_sim")(sim_id);
    if (is_false(sim)) return false;
    if (mark_set(sim, mark)) return true;
    py::object id = sim.attr("get_id")();
    py::object address = sim.attr("get_address")();
    if (id.is_none() || address.is_none() || !attempt(id, address)) return false;
    sim.attr(mark) = true;
    return true;
}

// None while the simulator runs (or its strategy cannot tell); once it has
// ended, the strategy's account of how, for the readiness wait to report.
py::object exit_report(py::object self, py::object sim_id) {
    py::object sim = self.attr("_get_sim")(sim_id);
    if (is_false(sim)) return py::none();
    py::object report = py::getattr(sim, "get_exit_report", py::none());
    return report.is_none() ? py::none() : report();
}

// The strategy's advice for a simulator that never became ready; None without one.
py::object ready_hint(py::object self, py::object sim_id) {
    py::object sim = self.attr("_get_sim")(sim_id);
    if (is_false(sim)) return py::none();
    py::object hint = py::getattr(sim, "get_ready_hint", py::none());
    return hint.is_none() ? py::none() : hint();
}

// A stopped simulator is forgotten (its id kept only to stay silent when it is
// stopped again, as an environment's close and the trainer's stop-all both do);
// one whose stop failed stays, for stop-all to try again.
void stop(py::object self, py::object sim_id) {
    py::object stopped = py::getattr(self, "stopped_sims", py::none());
    if (!stopped.is_none() && stopped.contains(sim_id)) return;
    logger.get().attr("log")("Stopping sim", common::tags_of(sim_id));
    py::object sim = self.attr("_get_sim")(sim_id);
    if (is_false(sim)) return;
    sim.attr("stop")();
    if (stopped.is_none()) {
        stopped = py::set();
        self.attr("stopped_sims") = stopped;
    }
    stopped.attr("add")(sim_id);
    self.attr("sims").attr("pop")(sim_id, py::none());
}

// Stops every simulator ever created on 8 threads; a failing stop is logged
// and the others go on.
void stop_all(py::object self) {
    self.attr("stopping_all") = true;
    logger.get().attr("log")("Stopping all sims");
    py::module_ futures_mod = concurrent_futures.get();
    py::object pool = futures_mod.attr("ThreadPoolExecutor")("max_workers"_a = 8);
    py::object stop_one = self.attr("sim_stop");
    std::vector<std::pair<py::object, py::object>> tasks;
    try {
        for (py::handle sim_id : py::list(self.attr("sims"))) {
            py::object id = py::reinterpret_borrow<py::object>(sim_id);
            tasks.emplace_back(id, pool.attr("submit")(stop_one, id));
        }
    } catch (...) {
        kv::pass_if_ended();
        pool.attr("shutdown")("wait"_a = true);
        throw;
    }
    py::list futures;
    for (auto& task : tasks) futures.append(task.second);
    futures_mod.attr("wait")(futures);
    pool.attr("shutdown")("wait"_a = true);
    for (auto& [sim_id, future] : tasks) {
        py::object error = future.attr("exception")();
        if (!error.is_none())
            logger.get().attr("log")(py::str("Failed to stop sim: ") + py::str(error), common::tags_of(sim_id));
    }
}

void handle_exception(py::object self, py::object e) {
    py::object id = py::getattr(self, "id", py::str("unknown"));
    py::object sim = py::getattr(self, "sim", py::none());
    if (!sim.is_none()) sim.attr("stop")();
    kv::raise(PyExc_Exception, "[" + std::string(py::str(id)) + "] " + std::string(py::str(e)));
}

}  // namespace

PYBIND11_MODULE(simregistry, m) {
    kv::wire(m);
    m.doc() = "Simulator registry: launch, readiness and stop of simulators.";

    kv::Class manager(m, "SimManager");
    manager.def("__init__", "self, strategy, config, run_id=None", &construct);
    common::pickle_by_dict(manager)
        .def("handle_exception", "self, e", &handle_exception)
        .def("generate_sim_id", "self", [](py::object) { return generate_sim_id(); })
        .def("_get_free_port", "self", [](py::object) { return get_free_port(); })
        .def("create", "self", &create)
        .def("get_sim", "self, sim_id",
             [](py::object self, py::object sim_id) { return py::object(self.attr("sims")[sim_id]); })
        .def("_get_sim", "self, sim_id", &lookup)
        .def("sim_get_address", "self, sim_id", &get_address)
        .def("sim_is_port_opened", "self, sim_id",
             [](py::object self, py::object sim_id) { return probe(self, sim_id, "is_port_opened", &port_opens); })
        .def("sim_is_grpc_available", "self, sim_id",
             [](py::object self, py::object sim_id) { return probe(self, sim_id, "is_grpc_available", &grpc_answers); })
        .def("sim_get_exit_report", "self, sim_id", &exit_report)
        .def("sim_get_ready_hint", "self, sim_id", &ready_hint)
        .def("sim_stop", "self, sim_id", &stop)
        .def("sim_stop_all", "self", &stop_all)
        .def("sim_get_sims_active", "self", [](py::object self) { return py::len(self.attr("sims")); })
        .finish();
}
