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
    // A strategy that launches its simulators labels each with the run's id;
    // its class's static find_labelled finds them from another process, as
    // records its static stop_recorded(record, timeout) stops.
    cls.def_static("find_labelled", "run_id, config, timeout",
                   [](py::object, py::object, py::object) { return py::list(); });
    cls.def_static("labelled_where", "run_id, config", [](py::object, py::object) { return py::none(); });
    py::object built = cls.finish();
    for (const auto& op : operations) built.attr(op.first).attr("__doc__") = op.second;
    built.attr("get_exit_report").attr("__doc__") =
        "None while the sim runs (or when it cannot be told); once it has ended, a text saying how, "
        "with its last output lines";
    built.attr("find_labelled").attr("__doc__") =
        "The sims launched with the label of run run_id, found without the registry within timeout seconds: "
        "a list of dicts, each with its 'id', its 'where' (a text) and what the class's static "
        "stop_recorded(record, timeout) needs to stop it; empty for a strategy that launches nothing";
    built.attr("labelled_where").attr("__doc__") =
        "Where the sims of run run_id may still run, for a clean-up that cannot reach them; None if nowhere";
    built.attr("get_ready_hint").attr("__doc__") =
        "What the sim must do to become ready, for the error of a readiness wait that ran out; None if nothing to add";
}
