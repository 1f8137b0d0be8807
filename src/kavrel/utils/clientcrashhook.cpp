// Trainer-side crash hook: an uncaught exception prints a one-line report on
// standard output instead of the traceback.
#include "crashhook.hpp"

PYBIND11_MODULE(clientcrashhook, m) {
    kv::wire(m);
    m.doc() = "Process crash hook of the trainer side.";
    define_crash_hook(m, nullptr, nullptr);
}
