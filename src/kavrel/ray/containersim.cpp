// The container strategy: one detached Docker container per simulator, its
// port published on the loopback interface of the engine's host.
#include "kv.hpp"

#include "../common.hpp"
#include "strategy.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace pybind11::literals;

namespace {

constexpr int exit_log_lines = 20;

// Collaborators looked up at call time (tests replace them).
kv::Collaborator docker{"docker", "docker", kv::whole};
kv::Collaborator threading{"threading", "threading", kv::whole};
kv::Collaborator logger{kv::own_logger};
kv::Collaborator SimStrategy{"SimStrategy", "kavrel.ray.simlauncher", "SimStrategy"};

// The launch settings this strategy reads, offered to the environment manager
// (which warns of any other).
const std::vector<std::string> launch_settings = {"image"};

// Forwards the container's raw output to the logger, one message per line.
// Bytes are decoded incrementally, so a character split across stream items
// does not end the follower; bytes that are no UTF-8 show as U+FFFD.
void print_container_logs(py::object self) {
    py::object stream = self.attr("container").attr("logs")("stream"_a = true);
    py::object decode = py::module_::import("codecs")
                            .attr("getincrementaldecoder")("utf-8")("errors"_a = "replace")
                            .attr("decode");
    std::string pending;
    for (py::handle item : stream) {
        std::string text = py::str(decode(item));
        for (char ch : text) {
            pending += ch;
            if (ch != '\n') continue;
            py::object line = py::str(pending).attr("strip")();
            pending.clear();
            logger.get().attr("log")(line, common::tags_of(self.attr("id")));
        }
    }
    // Output left without a final newline is not a line: dropped.
}

// The engine this process reaches, as the variable that chooses it names it.
std::string engine_name() {
    py::object host = py::module_::import("os").attr("environ").attr("get")("DOCKER_HOST");
    return host.is_none() || py::len(host) == 0 ? std::string("the default socket (DOCKER_HOST is not set)")
                                                : "DOCKER_HOST=" + std::string(py::str(host));
}

// docker.from_env(), with an unreachable engine reported under the variable
// that chooses it; the SDK's error stays chained as the cause.
py::object engine_client() {
    py::object engine = docker.get();
    try {
        return engine.attr("from_env")();
    } catch (py::error_already_set& e) {
        py::object docker_error = engine.attr("errors").attr("DockerException");
        if (!e.matches(docker_error)) throw;
        py::object error = docker_error("Cannot reach the Docker Engine at " + engine_name() + ": " +
                                        std::string(py::str(e.value())));
        error.attr("__cause__") = e.value();
        kv::raise_with(docker_error, error);
    }
}

// How an ended container ended, with its last output lines; None while it runs.
py::object exit_report(py::object self) {
    py::object container = self.attr("container");
    if (container.is_none()) return py::none();
    std::string name = py::str(self.attr("id"));
    try {
        container.attr("reload")();
    } catch (py::error_already_set& e) {
        if (!e.matches(docker.get().attr("errors").attr("NotFound"))) throw;
        return py::str("container " + name + " is gone");
    }
    std::string status = py::str(container.attr("status"));
    if (status != "exited" && status != "dead") return py::none();
    py::object code = container.attr("attrs")["State"].attr("get")("ExitCode");
    py::bytes raw = container.attr("logs")("tail"_a = exit_log_lines);
    py::list lines = raw.attr("decode")("utf-8", "replace").attr("splitlines")();
    std::string report = "container " + name + " exited with status " + std::string(py::str(code));
    return strategy::with_output(report, lines);
}

// The variables of the environment that choose the Docker Engine.
const char* const engine_variables[] = {"DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"};

// The labels of every container: its simulator id and the run that launched it.
constexpr const char* run_label = "kavrel.run";
constexpr const char* sim_label = "kavrel.sim";

std::string labelled(py::object run_id) { return std::string(run_label) + "=" + std::string(py::str(run_id)); }

// Where the containers of run `run_id` may run, for a clean-up that cannot stop them.
py::str labelled_where(py::object run_id, py::object) {
    return py::str("containers labelled " + labelled(run_id) + " on the Docker Engine at " + engine_name());
}

// The containers of run `run_id` on the engine this process reaches, each as a
// record that stop_recorded stops: its name, the engine's variables, and
// where it runs. Every request within `timeout` seconds.
py::list find_labelled(py::object run_id, py::object, py::object timeout) {
    py::object environ = py::module_::import("os").attr("environ");
    py::dict environment;
    for (const char* name : engine_variables)
        if (environ.attr("__contains__")(name).cast<bool>()) environment[name] = environ[name];
    double bound = py::float_(timeout).cast<double>();
    py::object api = docker.get().attr("from_env")("timeout"_a = std::max(1, int(bound / 2))).attr("api");
    py::list found;
    try {
        py::dict filters;
        filters["label"] = labelled(run_id);
        for (py::handle listed : api.attr("containers")("all"_a = true, "filters"_a = filters)) {
            std::string name = py::str(listed["Names"][py::int_(0)]).attr("lstrip")("/").cast<std::string>();
            py::dict record;
            record["id"] = name;
            record["container"] = name;
            record["environment"] = environment;
            record["where"] = "container " + name + " (Docker Engine at " + engine_name() + ")";
            found.append(record);
        }
    } catch (...) {
        kv::pass_if_ended();
        api.attr("close")();
        throw;
    }
    api.attr("close")();
    return found;
}

// Stops and removes a recorded container, each request within `timeout`
// seconds; one that is gone already is stopped.
void stop_recorded(py::object record, py::object timeout) {
    double bound = py::float_(timeout).cast<double>();
    py::object engine = docker.get();
    py::object api = engine.attr("from_env")("environment"_a = record["environment"],
                                             "timeout"_a = std::max(1, int(bound / 2))).attr("api");
    py::object not_found = engine.attr("errors").attr("NotFound");
    py::object name = record["container"];
    try {
        api.attr("stop")(name, "timeout"_a = std::max(1, int(bound / 4)));
        api.attr("remove_container")(name, "force"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(not_found)) throw;
    }
    api.attr("close")();
}

void start(py::object self) {
    py::object port = self.attr("port");
    py::str port_text(port);
    py::dict ports;
    // The simulator service is plaintext and unauthenticated: loopback only.
    ports[port_text] = py::make_tuple("127.0.0.1", port);
    py::dict environment;
    environment["HOST"] = "0.0.0.0";
    environment["PORT"] = port_text;
    environment["KAVREL_SIM_ID"] = self.attr("id");
    if (const char* mb = strategy::message_limit()) environment[strategy::message_limit_setting] = mb;
    py::dict restart_policy;
    restart_policy["Name"] = "no";
    // Labelled before it exists: a driver that cannot reach the registry
    // finds it by its run, and so does a user after a SIGKILL.
    py::dict labels;
    labels[sim_label] = self.attr("id");
    py::object run_id = py::getattr(self, "run_id", py::none());
    if (!run_id.is_none()) labels[run_label] = run_id;
    py::dict kwargs;
    kwargs["name"] = self.attr("id");
    kwargs["detach"] = true;
    // Removed by stop(), not on exit: the logs of a simulator that
    // ends before it is ready must stay readable.
    kwargs["auto_remove"] = false;
    kwargs["tty"] = true;
    kwargs["ports"] = ports;
    kwargs["environment"] = environment;
    kwargs["restart_policy"] = restart_policy;
    kwargs["labels"] = labels;
    self.attr("container") =
        self.attr("docker_api").attr("containers").attr("run")(self.attr("image"), **kwargs);
}

}  // namespace

PYBIND11_MODULE(containersim, m) {
    kv::wire(m);
    m.doc() = "Container launch strategy on a Docker Engine.";

    kv::Class(m, "SimDocker", {SimStrategy.at_load()})
        .def("__init__", "self, id, config, port",
             [](py::object self, py::object id, py::object config, py::object port) {
                 strategy::keep(self, id, config, port);
                 self.attr("docker_api") = engine_client();
                 self.attr("image") = config.attr("get")("image");
                 self.attr("container") = py::none();
             })
        .def("get_id", "self", &strategy::get_id)
        .def("get_address", "self",
             [](py::object self) { return py::str("localhost:") + py::str(self.attr("port")); })
        .def("start", "self", &start)
        .def("stop", "self",
             [](py::object self) {
                 try {
                     py::object container = self.attr("container");
                     container.attr("stop")();
                     container.attr("remove")("force"_a = true);
                 } catch (py::error_already_set& e) {
                     if (!e.matches(PyExc_Exception)) throw;
                     // Already stopped and removed: nothing to do.
                     if (e.matches(docker.get().attr("errors").attr("NotFound"))) return;
                     logger.get().attr("log")(py::str("Exception caught while stopping container: ") +
                                          py::str(e.value()));
                 }
             })
        .def_static("find_labelled", "run_id, config, timeout", &find_labelled)
        .def_static("labelled_where", "run_id, config", &labelled_where)
        .def_static("stop_recorded", "record, timeout", &stop_recorded)
        .def("get_exit_report", "self", &exit_report)
        .def("get_ready_hint", "self", &strategy::ready_hint)
        .def("print_logs", "self",
             [](py::object self) { strategy::follow_logs(threading.get(), self, "container_logs_thread"); })
        .def("_print_container_logs", "self", [](py::object self) { print_container_logs(self); })
        .finish();
    kv::offer(m, "_c_launch_settings", &launch_settings);
}
