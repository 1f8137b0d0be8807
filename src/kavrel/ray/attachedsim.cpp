// The attached strategy: the user starts the simulator by hand and names its
// address in the launch settings; every simulator id is sent there.
#include "kv.hpp"

namespace {

py::object logger() { return py::module_::import("kavrel.ray.attachedsim").attr("logger"); }

}  // namespace

PYBIND11_MODULE(attachedsim, m) {
    m.doc() = "Attached simulator: an address given by hand.";
    m.attr("logger") = py::module_::import("kavrel.utils.logger").attr("get_logger")(m.attr("__name__"));
    py::object base = py::module_::import("kavrel.ray.simlauncher").attr("SimStrategy");
    m.attr("SimStrategy") = base;

    kv::Class(m, "SimLocal", {base})
        .def("__init__", "self, id, config, port",
             [](py::object self, py::object id, py::object config, py::object port) {
                 self.attr("id") = id;
                 self.attr("config") = config;
                 self.attr("port") = port;
             })
        .def("get_id", "self", [](py::object self) { return self.attr("id"); })
        .def("get_address", "self",
             [](py::object self) { return self.attr("config").attr("get")("address"); })
        .def("start", "self",
             [](py::object) {
                 logger().attr("log")("Local environment - not starting the simulator, start it manually");
             })
        .def("stop", "self",
             [](py::object) { logger().attr("log")("Local environment - not stopping the simulator"); })
        .def("print_logs", "self",
             [](py::object) { logger().attr("log")("Local environment - not printing logs"); })
        .finish();
}
