// Simulator-side crash hook: an uncaught exception prints a short report on
// standard output instead of the traceback.
#include "kv.hpp"

PYBIND11_MODULE(servercrashhook, m) {
    m.doc() = "Process crash hook of the simulator side.";
    m.attr("sys") = py::module_::import("sys");
    kv::def(m, "handle_global_exception", "grpc_client", [](py::object) {
        kv::print("handle");
        py::module_ self = py::module_::import("kavrel.utils.servercrashhook");
        self.attr("sys").attr("excepthook") = self.attr("handle_exception");
    });
    kv::def(m, "handle_exception", "exc_type, exc_value, exc_traceback",
            [](py::object exc_type, py::object exc_value, py::object) {
                kv::print("Handling exception");
                kv::print("Unhandled exception occurred:", exc_type, exc_value);
            });
}
