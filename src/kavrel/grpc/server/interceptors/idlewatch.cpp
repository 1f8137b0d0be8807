// Idle watch of a simulator server: counts every incoming call and ends the
// process with status 1 once a whole watch period passes without one.
#include "kv.hpp"

#include <atomic>

using namespace pybind11::literals;

namespace {

// Calls seen in the current period, shared by every interceptor of the process:
// the event loop adds to it, watch threads exchange it with 0.
std::atomic<long long> call_counter{0};

// Collaborators looked up at call time (tests replace them).
kv::Collaborator os{"os", "os", kv::whole};
kv::Collaborator threading{"threading", "threading", kv::whole};
kv::Collaborator time_{"time", "time", kv::whole};
kv::Collaborator logger_util{"logger_util", "kavrel.utils.logger", kv::whole};
kv::Collaborator grpc{"grpc", "grpc", kv::whole};
kv::Collaborator logger{kv::own_logger};
kv::Part ServerInterceptor{grpc, "aio.ServerInterceptor"};

// The watch thread is a daemon that the interpreter may end inside a call
// that releases the GIL: such calls go through kv::blocking_call.
void log(const std::string& text) {
    kv::blocking_call(logger.get().attr("log"), py::make_tuple(text));
}

void construct(py::object self, py::object timeout) {
    grpc.get().attr("aio").attr("ServerInterceptor").attr("__init__")(self);
    log("TimeoutInterceptor initialized with timeout " + std::string(py::str(timeout)));
    if (timeout.is_none()) {
        log("TimeoutInterceptor disabled as timeout was not set, set it with --timeout or the TIMEOUT env variable");
        return;
    }
    py::object thread = threading.get().attr("Thread")(
        "target"_a = self.attr("check_calls"), "args"_a = py::make_tuple(timeout), "name"_a = "idle-watch");
    self.attr("thread") = thread;
    thread.attr("daemon") = true;
    thread.attr("start")();
}

void check_calls(py::object, py::object timeout) {
    std::string period = py::str(timeout);
    call_counter.store(0);
    for (;;) {
        kv::blocking_call(time_.get().attr("sleep"), py::make_tuple(timeout));
        long long calls = call_counter.exchange(0);
        if (calls == 0) {
            log("No activity in the last " + period + " seconds, forcefully shutting down...");
            os.get().attr("_exit")(1);
        }
        log("Received " + std::to_string(calls) + " calls in the last " + period + " seconds");
    }
}

// (self, continuation, handler_call_details), once per call.
py::object intercept_service(PyObject* const* args) {
    call_counter.fetch_add(1);
    PyObject* details = args[2];
    PyObject* pending = PyObject_Vectorcall(args[1], &details, 1, nullptr);  // the server awaits it
    if (!pending) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(pending);
}

}  // namespace

PYBIND11_MODULE(idlewatch, m) {
    kv::wire(m);
    m.doc() = "Ends a simulator process that no longer receives calls.";


    // `call_counter` reads the live count (an atomic, not a module variable).
    kv::def(m, "__getattr__", "name", [](py::str name) -> py::object {
        if (std::string(name) == "call_counter") return py::int_(call_counter.load());
        kv::raise(PyExc_AttributeError,
                  "module 'kavrel.grpc.server.interceptors.idlewatch' has no attribute '" + std::string(name) + "'");
    });

    kv::Class(m, "TimeoutInterceptor", {ServerInterceptor.ptr()})
        .def("__init__", "self, timeout=15", construct)
        .def("check_calls", "self, timeout=15", check_calls)
        .def_fast<intercept_service>("intercept_service", "self, continuation, handler_call_details")
        .finish();
}
