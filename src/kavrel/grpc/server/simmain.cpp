// The simulator entry program: serves a user's simulator class over gRPC.
//
//   kavrel-sim module:Class [--host HOST] [--port PORT] [--timeout SECONDS] [--no-historian]
//                           [--max-message-mb MIB]
//
// Installed as the console command `kavrel-sim` (an extension module cannot be
// run with `python -m`; `python -c "from kavrel.grpc.server.simmain import main; main()"`
// does the same). Settings not given on the command line come from the
// environment: HOST (default 127.0.0.1), PORT, TIMEOUT (idle seconds; unset
// means no idle watch) and KAVREL_HISTORIAN=0 to switch the step publisher off.
// Port 0 picks a free port; the line announcing the server names the one bound.
// A port that anything else holds, another kavrel-sim included, ends the
// program with status 1 ("Failed to bind to address ...").
// SIGTERM, SIGINT and SIGHUP (where it is not ignored) stop the server, post
// the step records still waiting and end the program with status 0; a SIGINT
// before the server is up ends it with status 130. A call that fails in the simulator is logged on standard
// error with the author's traceback.
#include "kv.hpp"

#include "../msglimit.hpp"

#include <cstdlib>
#include <limits>
#include <optional>

using namespace pybind11::literals;

namespace {

// What the program reaches at call time, bound when it loads.
kv::Collaborator argparse{"argparse", "argparse", kv::whole};
kv::Collaborator asyncio{"asyncio", "asyncio", kv::whole};
kv::Collaborator grpc{"grpc", "grpc", kv::whole};
kv::Collaborator importlib{"importlib", "importlib", kv::whole};
kv::Collaborator os{"os", "os", kv::whole};
kv::Collaborator signal_{"signal", "signal", kv::whole};
kv::Collaborator sys{"sys", "sys", kv::whole};
kv::Collaborator threading{"threading", "threading", kv::whole};
kv::Collaborator traceback{"traceback", "traceback", kv::whole};
kv::Collaborator handle_global_exception{"handle_global_exception", "kavrel.utils.servercrashhook",
                                         "handle_global_exception"};
kv::Collaborator logger{kv::own_logger};

// The servicer's modules are imported when main() runs, once the crash hook is
// installed: a kit module that fails to initialise is reported by it.
py::object servicer_part(const char* module, const char* name) { return kv::import_from(module, name); }

constexpr double stop_grace_seconds = 1.0;

// The largest message sent or taken, in bytes (--max-message-mb).
long long message_limit = msglimit::default_mb << 20;

const char* usage_epilog =
    "Environment: HOST and PORT (used when --host/--port are not given), TIMEOUT (idle seconds, "
    "as --timeout; unset means no idle watch), KAVREL_HISTORIAN=0 (as --no-historian), "
    "KAVREL_SIM_ID (the simulator id in published step records), KAVREL_MAX_MESSAGE_MB (as "
    "--max-message-mb). Port 0 picks a free port.";

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

[[noreturn]] void usage_error(py::handle parser, const std::string& text) {
    parser.attr("error")(text);  // prints the usage and exits with status 2
    throw std::logic_error("argparse error() returned");
}

// Longest idle timeout taken: the watch thread's sleep refuses much longer ones.
constexpr double max_timeout_seconds = 1e9;

// An idle timeout as the interceptor takes it: an integer when the text is
// one, else a real number; None for no text. Anything but a finite number of
// seconds above 0 is an argument error.
py::object parse_timeout(py::handle parser, const std::optional<std::string>& text, const char* source) {
    if (!text || text->empty()) return py::none();
    py::object value;
    try {
        value = kv::builtin("int")(*text);
    } catch (py::error_already_set&) {
        try {
            value = kv::builtin("float")(*text);
        } catch (py::error_already_set&) {
            usage_error(parser, std::string(source) + ": not a number of seconds: " + *text);
        }
    }
    double seconds = PyFloat_AsDouble(value.ptr());  // an int too large for a double is an error
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        seconds = std::numeric_limits<double>::infinity();
    }
    if (!(seconds > 0 && seconds <= max_timeout_seconds))
        usage_error(parser, std::string(source) + ": must be a finite number of seconds above 0 and at most 1e9: " +
                                *text);
    return value;
}

int parse_port(py::handle parser, const std::string& text, const char* source) {
    try {
        int port = kv::builtin("int")(text).cast<int>();
        if (port >= 0 && port <= 65535) return port;
    } catch (py::error_already_set&) {
    } catch (py::cast_error&) {
    }
    usage_error(parser, std::string(source) + ": not a port number: " + text);
}

bool switched_off(const std::optional<std::string>& text) {
    if (!text) return false;
    std::string v = py::str(py::str(*text).attr("strip")().attr("lower")());
    return v == "0" || v == "false" || v == "off" || v == "no";
}

// "package.module:Class" (or "module:Outer.Inner"), imported with the current
// directory on the module path, as `python -m` would have it.
py::object load_simulator(py::handle parser, const std::string& target) {
    size_t colon = target.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == target.size())
        usage_error(parser, "simulator must be given as module:Class, not " + target);
    py::list path = sys.get().attr("path");
    py::object cwd = os.get().attr("getcwd")();
    if (!path.contains(cwd) && !path.contains(py::str(""))) path.insert(0, cwd);
    py::object obj = importlib.get().attr("import_module")(target.substr(0, colon));
    py::object names = py::str(target.substr(colon + 1)).attr("split")(".");
    for (py::handle name : names) obj = obj.attr(name);
    return obj;
}

std::string host_port(const std::string& host, long port) {
    bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

kv::Task serve(py::object servicer, py::object interceptor, std::string target, std::string host, int port) {
    py::object loop = asyncio.get().attr("get_running_loop")();

    py::object stop = asyncio.get().attr("Event")();
    py::object signals = signal_.get();
    loop.attr("add_signal_handler")(signals.attr("SIGTERM"), stop.attr("set"));
    loop.attr("add_signal_handler")(signals.attr("SIGINT"), stop.attr("set"));
    // A closed terminal ends the simulator as SIGTERM does; under nohup it stays ignored.
    py::object hangup = signals.attr("SIGHUP");
    if (signals.attr("getsignal")(hangup).equal(signals.attr("SIG_DFL")))
        loop.attr("add_signal_handler")(hangup, stop.attr("set"));

    // One simulator per port: gRPC shares a port with another server by default
    // on Linux (SO_REUSEPORT), which would split the clients between the two.
    py::list options;
    options.append(py::make_tuple("grpc.so_reuseport", 0));
    for (py::handle option : msglimit::options(message_limit)) options.append(option);
    py::object server = grpc.get().attr("aio").attr("server")("interceptors"_a = py::make_tuple(interceptor),
                                                               "options"_a = options);
    servicer_part("kavrel.proto.kavrel.v1", "main_pb2_grpc").attr("add_KavrelServicer_to_server")(servicer, server);
    long bound = server.attr("add_insecure_port")(host_port(host, port)).cast<long>();
    if (bound == 0) kv::raise(PyExc_RuntimeError, "cannot bind " + host_port(host, port));
    co_await server.attr("start")();
    kv::print("kavrel-sim: serving " + target + " on " + host_port(host, bound), "flush"_a = true);

    co_await stop.attr("wait")();
    kv::print("kavrel-sim: stopping", "flush"_a = true);
    co_await server.attr("stop")(stop_grace_seconds);
    co_return py::none();
}

// Lets the handlers that the server's stop cancelled wind down, cancels and
// awaits what still runs after that (as asyncio.run does), then closes the loop.
void close_loop(py::handle loop) {
    try {
        py::list tasks(asyncio.get().attr("all_tasks")(loop));
        if (!tasks.empty()) {
            py::object wait = asyncio.get().attr("wait")(tasks, "timeout"_a = stop_grace_seconds);
            py::list pending(py::tuple(loop.attr("run_until_complete")(wait))[1]);
            for (py::handle task : pending) task.attr("cancel")();
            if (!pending.empty())
                loop.attr("run_until_complete")(asyncio.get().attr("gather")(*pending, "return_exceptions"_a = true));
        }
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
    } catch (...) {
        kv::pass_if_ended();
        loop.attr("close")();
        throw;
    }
    loop.attr("close")();
}

// Threads that would keep the interpreter from ending after main returns.
bool other_threads_alive() {
    py::object main_thread = threading.get().attr("main_thread")();
    for (py::handle t : threading.get().attr("enumerate")()) {
        if (t.is(main_thread) || t.attr("daemon").cast<bool>()) continue;
        return true;
    }
    return false;
}

// The step publisher's last posts: what waits goes to the sidecar before the
// process ends, within one post deadline (the publisher's own exit hook
// would, but the process may end below without it).
void post_waiting_records() {
    py::object modules = sys.get().attr("modules");
    py::object sink_module = modules.attr("get")("kavrel.grpc.server.eventsink");
    if (sink_module.is_none()) return;
    try {
        sink_module.attr("_post_waiting")();
    } catch (py::error_already_set& e) {
        kv::pass_if_ended();
        e.discard_as_unraisable("posting the waiting step records");
    }
}

// Makes the last posts and flushes the standard streams. A background thread
// must not hold the ending program open: with one alive, the process ends here.
void end_with(int status) {
    post_waiting_records();
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = sys.get().attr(name);
        if (!stream.is_none()) stream.attr("flush")();
    }
    if (other_threads_alive()) os.get().attr("_exit")(status);
}

[[noreturn]] void interrupted_exit() {
    end_with(130);
    kv::raise_with(PyExc_SystemExit, py::int_(130));
}

// Wraps the crash hook: after its line, one line per exception in the cause
// chain ("No module named 'requests'" under an ImportError of a module that
// failed to initialise), then the traceback, which names the file and line
// in the user's module.
void report_causes_after(py::object hook) {
    sys.get().attr("excepthook") = py::cpp_function(
        [hook](py::object type, py::object value, py::object tb) {
            hook(type, value, tb);
            py::set seen;
            py::object exc = value;
            while (!exc.is_none() && !seen.contains(exc)) {
                seen.add(exc);
                py::object cause = exc.attr("__cause__");
                if (cause.is_none() && !py::bool_(exc.attr("__suppress_context__"))) cause = exc.attr("__context__");
                if (!cause.is_none() && !seen.contains(cause))
                    kv::print("Caused by:", py::type::of(cause), cause, "flush"_a = true);
                exc = cause;
            }
            py::object out = sys.get().attr("stdout");
            traceback.get().attr("print_exception")(type, value, tb, "file"_a = out);
            out.attr("flush")();
        },
        py::arg("exc_type"), py::arg("exc_value"), py::arg("exc_traceback"));
}

// The servicer's report of a failed call: grpc answers it as UNKNOWN and logs
// it nowhere the author looks, so the method, the error and the traceback down
// to the author's line go to the log here. The call fails all the same.
void log_failed_call(py::str method, py::object error) {
    std::string text = std::string(method) + " failed: " + kv::type_name(error) + ": " + std::string(py::str(error));
    // An error the servicer raised itself has no frames to show.
    if (!error.attr("__traceback__").is_none()) {
        py::object lines = traceback.get().attr("format_exception")(error);
        text += "\n" + py::str("").attr("join")(lines).attr("rstrip")().cast<std::string>();
    }
    logger.get().attr("log")(text);
}

py::object run(py::object argv) {
    py::object parser = argparse.get().attr("ArgumentParser")(
        "prog"_a = "kavrel-sim", "description"_a = "Serve a kavrel simulator class over gRPC.",
        "epilog"_a = usage_epilog);
    parser.attr("add_argument")("simulator", "help"_a = "the simulator class, as module:Class");
    parser.attr("add_argument")("--host", "help"_a = "address to serve on (default: HOST or 127.0.0.1)");
    parser.attr("add_argument")("--port", "help"_a = "port to serve on (default: PORT)");
    parser.attr("add_argument")("--timeout", "help"_a = "end the process after this many idle seconds (default: TIMEOUT)");
    parser.attr("add_argument")("--no-historian", "action"_a = "store_true",
                                "help"_a = "do not publish step records");
    parser.attr("add_argument")("--max-message-mb",
                                "help"_a = "largest message sent or taken, in MiB (default: KAVREL_MAX_MESSAGE_MB or 64; "
                                           "the trainer's side reads KAVREL_MAX_MESSAGE_MB)");
    py::object args = parser.attr("parse_args")(argv);
    try {
        py::object mb = args.attr("max_message_mb");
        message_limit = mb.is_none() ? msglimit::bytes() : msglimit::parse(py::str(mb), "--max-message-mb");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        usage_error(parser, std::string(py::str(e.value())));
    }

    std::string target = py::str(args.attr("simulator"));
    std::string host = !args.attr("host").is_none() ? std::string(py::str(args.attr("host")))
                                                    : env("HOST").value_or("127.0.0.1");
    int port;
    if (!args.attr("port").is_none())
        port = parse_port(parser, py::str(args.attr("port")), "--port");
    else if (auto p = env("PORT"); p && !p->empty())
        port = parse_port(parser, *p, "PORT");
    else
        usage_error(parser, "no port given: use --port or set PORT");
    py::object timeout = !args.attr("timeout").is_none()
                             ? parse_timeout(parser, std::string(py::str(args.attr("timeout"))), "--timeout")
                             : parse_timeout(parser, env("TIMEOUT"), "TIMEOUT");
    bool historian = !args.attr("no_historian").cast<bool>() && !switched_off(env("KAVREL_HISTORIAN"));

    // From here on an uncaught error is reported by the simulator-side hook,
    // followed by what caused it.
    handle_global_exception.get()(py::none());
    report_causes_after(sys.get().attr("excepthook"));

    py::object sim_class = load_simulator(parser, target);
    py::object servicer = servicer_part("kavrel.grpc.server.simgateway", "ServerProxy")(sim_class, historian);
    servicer.attr("on_failure") = py::cpp_function(&log_failed_call, py::arg("method"), py::arg("error"));
    // The first idle period starts here, once the simulator has been built.
    py::object interceptor =
        servicer_part("kavrel.grpc.server.interceptors.idlewatch", "TimeoutInterceptor")("timeout"_a = timeout);

    py::object loop = asyncio.get().attr("new_event_loop")();
    try {
        loop.attr("run_until_complete")(serve(servicer, interceptor, target, host, port).to_python());
    } catch (...) {
        kv::pass_if_ended();
        close_loop(loop);
        throw;
    }
    close_loop(loop);
    end_with(0);
    return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(simmain, m) {
    kv::wire(m);
    m.doc() =
        "The simulator entry program: `kavrel-sim module:Class [--host HOST] [--port PORT] "
        "[--timeout SECONDS] [--no-historian]`.";
    kv::def(m, "main", "argv=None", [](py::object argv) {
        try {
            return run(argv);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        }
        // Interrupted before the server took over the signals: the shell's
        // status for SIGINT, without a traceback.
        interrupted_exit();
    });
}
