// The kit's logging module: one line per call on standard error, flushed:
//   2026-12-16 23:59:01.123 kavrel.ray.simregistry [sim-0123456789] message
// Lines go to whatever sys.stderr is at call time (pytest's capture sees them);
// KAVREL_LOG=0 silences them.
#include "kv.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

using namespace pybind11::literals;

namespace {

std::string now_text() {
    using clock = std::chrono::system_clock;
    auto now = clock::now();
    std::time_t secs = clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
    return buf;
}

// The first tag of a list, a bare text, or the text of any other value.
std::string tag_text(py::handle tags) {
    if (tags.is_none()) return "";
    if (py::isinstance<py::list>(tags) || py::isinstance<py::tuple>(tags)) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(tags);
        if (py::len(seq) == 0) return "";
        py::object first = seq[0];
        return first.is_none() ? "" : std::string(py::str(first));
    }
    return py::str(tags);
}

bool silenced() {
    const char* v = std::getenv("KAVREL_LOG");
    return v && (std::string(v) == "0" || std::string(v) == "off");
}

struct Logger {
    std::string name;
    void log(py::object message, py::object tags) const {
        if (silenced()) return;
        std::string tag = tag_text(tags);
        std::string line = now_text() + " " + name + (tag.empty() ? "" : " [" + tag + "]") + " " +
                           std::string(py::str(message)) + "\n";
        // One write of the whole line under the GIL: lines never interleave.
        py::object err = py::module_::import("sys").attr("stderr");
        if (err.is_none()) return;
        // Writing may wait on the stream; blocking_call lets a daemon thread
        // that the interpreter ends at exit go without touching Python objects.
        kv::blocking_call(err.attr("write"), py::make_tuple(line));
        kv::blocking_call(err.attr("flush"));
    }
};

}  // namespace

PYBIND11_MODULE(logger, m) {
    kv::wire(m);
    m.doc() = "Module loggers of the kit.";
    py::class_<Logger>(m, "Logger")
        .def_readonly("name", &Logger::name)
        .def("log", &Logger::log, "message"_a, "tags"_a = py::none())
        .def("__repr__", [](const Logger& l) { return "<Logger " + l.name + ">"; });
    m.def("get_logger", [](std::string name) { return Logger{std::move(name)}; }, "name"_a);
}
