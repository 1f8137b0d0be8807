// Simulator-side crash hook: an uncaught exception prints a short report on
// standard output instead of the traceback.
#include "crashhook.hpp"

PYBIND11_MODULE(servercrashhook, m) {
    kv::wire(m);
    m.doc() = "Process crash hook of the simulator side.";
    define_crash_hook(m, "handle", "Handling exception");
}
