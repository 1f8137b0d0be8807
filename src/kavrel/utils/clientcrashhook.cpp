// Trainer-side crash hook: an uncaught exception prints a one-line report on
// standard output instead of the traceback.
#include "kv.hpp"

PYBIND11_MODULE(clientcrashhook, m) {
    m.doc() = "Process crash hook of the trainer side.";
    m.attr("sys") = py::module_::import("sys");
    kv::def(m, "handle_global_exception", "grpc_client", [](py::object) {
        py::module_ self = py::module_::import("kavrel.utils.clientcrashhook");
        self.attr("sys").attr("excepthook") = self.attr("handle_exception");
    });
    kv::def(m, "handle_exception", "exc_type, exc_value, exc_traceback",
            [](py::object exc_type, py::object exc_value, py::object) {
                kv::print("Unhandled exception occurred:", exc_type, exc_value);
            });
}
