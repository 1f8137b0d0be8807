// Simulator-side crash hook: an uncaught exception prints a short report on
// standard output instead of the traceback.
#include "own.hpp"

namespace {

kv::Collaborator sys{"sys", "sys", kv::whole};
own::Made handle_exception{"handle_exception"};

}  // namespace

PYBIND11_MODULE(servercrashhook, m) {
    kv::wire(m);
    m.doc() = "Process crash hook of the simulator side.";
    kv::def(m, "handle_global_exception", "grpc_client", [](py::object) {
        kv::print("handle");
        sys.get().attr("excepthook") = handle_exception.get();
    });
    handle_exception.adopt_built(m, kv::def(m, "handle_exception", "exc_type, exc_value, exc_traceback",
            [](py::object exc_type, py::object exc_value, py::object) {
                kv::print("Handling exception");
                kv::print("Unhandled exception occurred:", exc_type, exc_value);
            }));
}
