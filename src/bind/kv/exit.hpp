// Exit safety: what a thread does once the interpreter has begun to finalize.
// This header comes before any pybind11 header (kv.hpp includes it first).
#pragma once

// The Py_DECREF below must reach pybind11's handles: this header comes first.
#ifdef PYBIND11_VERSION_MAJOR
#error "kv.hpp must be included before any pybind11 header"
#endif

#include <Python.h>

#include <cxxabi.h>

#include <atomic>

// References dropped at exit. The finalizing interpreter ends a daemon thread
// that wants the GIL back (pthread_exit, a forced unwind), and the unwind runs
// the destructors of every C++ frame on its way, ours and pybind11's, while
// the main thread finalizes. So once the exit has begun, a reference dropped
// by a thread that does not hold the GIL is left alone (the process is ending)
// instead of released. Every kit file includes this header first (a pybind11
// header before it is an error), so the macros below reach pybind11's handles
// too.
namespace kv::refs {
// Set by the kit's exit hook, before the interpreter starts finalizing;
// cleared in a child forked after it.
extern std::atomic<bool> exiting;
bool held() noexcept;  // this thread holds the GIL
// The exit has begun and this thread does not hold the GIL: the finalizing
// interpreter may be ending it, and it must touch no Python object.
inline bool ending() noexcept {
    return exiting.load(std::memory_order_relaxed) && !held();
}
inline void drop(PyObject* op) noexcept {
    if (ending()) [[unlikely]]
        return;
    Py_DECREF(op);
}
inline void drop_nullable(PyObject* op) noexcept {
    if (op) drop(op);
}
}  // namespace kv::refs
#undef Py_DECREF
#define Py_DECREF(op) ::kv::refs::drop(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::kv::refs::drop_nullable(_PyObject_CAST(op))

namespace kv {

// First thing in a catch-all handler that calls Python before rethrowing: a
// thread the finalizing interpreter ends (it no longer holds the GIL) goes on
// unwinding untouched, `catch (...) { kv::pass_if_ended(); cleanup; throw; }`.
inline void pass_if_ended() {
    if (refs::ending()) throw;
}

// The toolkit's own side of the exit; modules use none of it.
namespace detail {

// Installs the exit hook of this module's copy of the toolkit (once; kv::wire
// calls it). At exit, before the interpreter starts finalizing, it sets
// refs::exiting and waits a little for the threads started by start_thread
// that run outside a guarded call (`exposed`) to reach one and park there.
void install_exit_hook();

// Threads started by start_thread that run outside a guarded call
// (blocking_call, sleep, without_gil).
extern std::atomic<int> exposed;

// Where a thread the finalizing interpreter ends stays: never returning keeps
// every frame's Python references untouched, and the process exit takes the
// thread down.
[[noreturn]] void park_forever() noexcept;
// A thread started by start_thread, past the exit: leaves the exposed ones,
// lets the GIL go and parks.
[[noreturn]] void park_exposed() noexcept;

// Runs `call`, which may take the GIL. If the interpreter is finalizing, it
// ends this thread there (pthread_exit): the thread parks instead of unwinding.
template <class F>
void park_if_ended(F&& call) {
    try {
        call();
    } catch (abi::__forced_unwind&) {
        park_forever();
    }
}

}  // namespace detail
}  // namespace kv
