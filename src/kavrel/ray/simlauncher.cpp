// The launch-strategy interface: how the simulator registry starts, locates
// and stops one simulator, whatever runs it.
#include "kv.hpp"

namespace {

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Where a simulator launched by the kit must serve.
py::str hint(py::object port) {
    return py::str("the image must serve on the HOST and PORT the kit sets in its environment (HOST=0.0.0.0, PORT=" +
                   std::string(py::str(port)) + ")");
}

kv::Own environment_hint{"environment_hint", [](py::module_ m) { return kv::def(m, "environment_hint", "port", &hint); }};
kv::Collaborator logger{kv::own_logger};

}  // namespace

PYBIND11_MODULE(simlauncher, m) {
    kv::wire(m);
    m.doc() = "Launch-strategy interface of the simulator registry.";

    const std::pair<const char*, const char*> operations[] = {
        {"get_id", "Get the id of the sim"},
        {"get_address", "Get the address of the sim"},
        {"start", "Start the sim"},
        {"stop", "Stop the sim"},
        {"print_logs", "Print the logs of the sim"},
    };
    kv::Class cls(m, "SimStrategy", {py::module_::import("abc").attr("ABC")});
    for (const auto& op : operations)
        cls.def(op.first, "self", [](py::object) { not_implemented(); }).abstract();
    // Not abstract: a strategy that cannot tell answers None, "still running or unknown".
    cls.def("get_exit_report", "self", [](py::object) { return py::none(); });
    cls.def("get_ready_hint", "self", [](py::object) { return py::none(); });
    // A strategy that launches its simulator answers a record (a dict) that its
    // class's static stop_recorded(record, timeout) stops from another process.
    cls.def("launch_record", "self", [](py::object) { return py::none(); });
    py::object built = cls.finish();
    for (const auto& op : operations) built.attr(op.first).attr("__doc__") = op.second;
    built.attr("get_exit_report").attr("__doc__") =
        "None while the sim runs (or when it cannot be told); once it has ended, a text saying how, "
        "with its last output lines";
    built.attr("launch_record").attr("__doc__") =
        "None for a sim the kit did not launch; else a dict with which the class's static "
        "stop_recorded(record, timeout) stops it from another process, and its 'where' (a text)";
    built.attr("get_ready_hint").attr("__doc__") =
        "What the sim must do to become ready, for the error of a readiness wait that ran out; None if nothing to add";
}
