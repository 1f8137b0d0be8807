// The crash hook of either side: handle_global_exception(grpc_client) makes
// the module's handle_exception the process's excepthook, and that prints a
// short report on standard output instead of the traceback.
#pragma once

#include "kv.hpp"

namespace {

kv::Collaborator sys{"sys", "sys", kv::whole};
kv::Own handle_exception{"handle_exception"};

// Defines both functions; `installing` is printed when the hook is installed
// and `handling` ahead of each report, where given.
void define_crash_hook(py::module_ m, const char* installing, const char* handling) {
    kv::def(m, "handle_global_exception", "grpc_client", [installing](py::object) {
        if (installing) kv::print(installing);
        sys.get().attr("excepthook") = handle_exception.get();
    });
    handle_exception.built(
        kv::def(m, "handle_exception", "exc_type, exc_value, exc_traceback",
                   [handling](py::object exc_type, py::object exc_value, py::object) {
                       if (handling) kv::print(handling);
                       kv::print("Unhandled exception occurred:", exc_type, exc_value);
                   }));
}

}  // namespace
