// What the launch strategies share.
#pragma once

#include "kv.hpp"

#include "../grpc/msglimit.hpp"

#include <cstdlib>
#include <string>

namespace strategy {

// The message limit both ends of the simulator service hold: a launched
// simulator is given the run's own, where the run sets one.
constexpr const char* message_limit_setting = msglimit::setting;

inline const char* message_limit() {
    const char* mb = std::getenv(message_limit_setting);
    return mb && *mb ? mb : nullptr;
}

// The values every strategy is built on.
inline void keep(py::object self, py::object id, py::object config, py::object port) {
    self.attr("id") = id;
    self.attr("config") = config;
    self.attr("port") = port;
}

inline py::object get_id(py::object self) { return self.attr("id"); }

// What the simulator must do to become ready.
inline py::object ready_hint(py::object self) {
    return py::module_::import("kavrel.ray.simlauncher").attr("environment_hint")(self.attr("port"));
}

// Starts a thread that forwards the simulator's output to the logger
// (`_print_container_logs(*args)`), kept in the attribute `attr`. No name and
// no daemon flag of its own: threading's defaults.
inline void follow_logs(py::handle threading, py::object self, const char* attr, py::tuple args = py::tuple()) {
    py::dict kwargs;
    kwargs["target"] = self.attr("_print_container_logs");
    if (py::len(args) > 0) kwargs["args"] = args;
    py::object thread = threading.attr("Thread")(**kwargs);
    self.attr(attr) = thread;
    thread.attr("start")();
}

// An ended simulator's report, with its last output lines.
inline py::str with_output(std::string report, py::list lines) {
    if (py::len(lines) == 0) return py::str(report + ", no output");
    report += ", its last output:";
    for (py::handle line : lines) report += "\n" + std::string(py::str(line.attr("rstrip")()));
    return py::str(report);
}

}  // namespace strategy
