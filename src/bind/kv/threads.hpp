// Threads: starting them, blocking calls, the GIL around C++ work and locks.
// Every blocking spot here is also where a thread parks at exit (exit.hpp).
#pragma once

#include "kv/errors.hpp"

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <mutex>
#include <string>

namespace py = pybind11;

namespace kv {

// Starts a threading.Thread running `body` (with the GIL held; release it
// around blocking work, e.g. with kv::sleep).
py::object start_thread(std::function<void()> body, bool daemon, const std::string& name = "");
// Submits `body` to a concurrent.futures executor; returns the future.
py::object submit(py::handle executor, std::function<py::object()> body);
// time.sleep: releases the GIL while sleeping, and at interpreter exit lets
// the thread end the way a Python thread does.
void sleep(double seconds);
// fn(*args, **kwargs) for calls that may release the GIL on a daemon thread
// (sleeps, I/O, logging). When the interpreter ends the thread inside the call
// at exit, the thread parks there for good instead of unwinding through C++
// frames whose destructors would touch Python objects without the GIL.
py::object blocking_call(py::handle fn, py::handle args = py::tuple(), py::handle kwargs = py::handle());

// Takes the GIL back after PyEval_SaveThread; a daemon thread that the
// finalizing interpreter ends here parks for good instead of unwinding.
void restore_gil(PyThreadState* state);

// Marks the span of a thread started by start_thread where it is parked
// safely if the interpreter ends it (a guarded call); at exit, the thread
// parks for good on either side of it instead.
void leave_python();
void enter_python();

// Runs `body` with the GIL released; `body` must not touch Python.
template <class F>
void without_gil(F&& body) {
    leave_python();
    PyThreadState* state = PyEval_SaveThread();
    auto back = on_exit([state]() noexcept {
        restore_gil(state);
        enter_python();
    });
    body();
}

// Runs `body` holding `lock`, never waiting for the lock with the GIL held (a
// holder may need the GIL to finish). `body` must not touch Python: it may run
// with the GIL released.
template <class Lock, class F>
void with_lock(Lock& lock, F&& body) {
    if (lock.try_lock()) {
        std::lock_guard<Lock> guard(lock, std::adopt_lock);
        body();
        return;
    }
    without_gil([&] {
        std::lock_guard<Lock> guard(lock);
        body();
    });
}


}  // namespace kv
