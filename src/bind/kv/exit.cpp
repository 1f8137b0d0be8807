// Exit safety: the exit hook, the exiting flag and where threads park.
#include "kv/exit.hpp"

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <pthread.h>

#include <chrono>
#include <thread>

namespace py = pybind11;

namespace kv {

std::atomic<bool> refs::exiting{false};

// This thread holds the GIL when the thread state holding it is this thread's
// own. Not PyGILState_Check, which answers yes on every thread once a
// sub-interpreter exists. A thread running a sub-interpreter's state is
// answered no: at exit its references are left rather than released.
bool refs::held() noexcept {
    PyThreadState* holder = _PyThreadState_UncheckedGet();
    return holder != nullptr && holder == PyGILState_GetThisThreadState();
}

// A daemon thread that the finalizing interpreter ends while it runs Python
// code outside a guarded call (print, logging) would unwind through C++ frames
// whose destructors touch Python objects without the GIL. So at exit, before
// the interpreter starts finalizing, the threads started by start_thread are
// let run to their next guarded call (blocking_call, sleep, without_gil) and
// park there. Each module keeps its own count, flag and hook.
namespace detail {

std::atomic<int> exposed{0};

void park_forever() noexcept {
    for (;;) pause();
}

void park_exposed() noexcept {
    exposed.fetch_sub(1);
    PyEval_SaveThread();
    park_forever();
}

namespace {

constexpr auto exit_wait = std::chrono::seconds(2);  // bound on the exit delay

void wait_for_threads_at_exit() {
    refs::exiting.store(true);
    auto deadline = std::chrono::steady_clock::now() + exit_wait;
    PyThreadState* state = PyEval_SaveThread();
    while (exposed.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
}

}  // namespace

void install_exit_hook() {
    static bool installed = false;  // under the GIL
    if (installed) return;
    py::module_::import("atexit").attr("register")(py::cpp_function(&wait_for_threads_at_exit));
    // A forked child has none of the parent's threads, and its own exit to come.
    pthread_atfork(nullptr, nullptr, [] {
        exposed.store(0);
        refs::exiting.store(false);
    });
    installed = true;
}

}  // namespace detail
}  // namespace kv
