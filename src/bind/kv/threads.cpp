// Threads: starting them, blocking calls, the GIL given up and taken back.
#include "kv/threads.hpp"

#include "kv/errors.hpp"
#include "kv/exit.hpp"
#include "kv/wire.hpp"

#include <functional>
#include <string>
#include <utility>

using namespace pybind11::literals;

namespace kv {

// A thread started here counts among the exposed ones (see exit.hpp) while
// it runs outside a guarded call.
namespace {
thread_local bool started_here = false;
}  // namespace

void leave_python() {
    if (!started_here) return;
    if (refs::exiting.load()) detail::park_exposed();
    detail::exposed.fetch_sub(1);
}

void enter_python() {
    if (!started_here) return;
    detail::exposed.fetch_add(1);
    if (refs::exiting.load()) detail::park_exposed();
}

py::object start_thread(std::function<void()> body, bool daemon, const std::string& name) {
    detail::require_wired("a thread");
    py::cpp_function target([body = std::move(body)]() {
        auto ended = on_exit([]() noexcept { detail::exposed.fetch_sub(1); });
        started_here = true;
        body();
    });
    py::object thread = py::module_::import("threading")
                            .attr("Thread")("target"_a = target, "daemon"_a = daemon,
                                            "name"_a = name.empty() ? py::object(py::none()) : py::str(name));
    detail::exposed.fetch_add(1);  // before it runs, so an exit right after start waits for it
    auto not_started = on_exit([]() noexcept { detail::exposed.fetch_sub(1); });
    thread.attr("start")();
    not_started.dismiss();
    return thread;
}

py::object submit(py::handle executor, std::function<py::object()> body) {
    py::cpp_function fn([body = std::move(body)]() { return body(); });
    return executor.attr("submit")(fn);
}

void sleep(double seconds) {
    py::object sleep_fn = py::module_::import("time").attr("sleep");
    blocking_call(sleep_fn, py::make_tuple(seconds));
}

py::object blocking_call(py::handle fn, py::handle args, py::handle kwargs) {
    PyObject* result = nullptr;
    leave_python();
    // Raw C API only inside: an unwind reaching the handler has run no
    // destructor on the way.
    detail::park_if_ended([&] { result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); });
    enter_python();
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void restore_gil(PyThreadState* state) {
    detail::park_if_ended([state] { PyEval_RestoreThread(state); });
}


}  // namespace kv
