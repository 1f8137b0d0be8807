// The attached strategy: the user starts the simulator by hand and names its
// address in the launch settings; every simulator id is sent there.
#include "kv.hpp"

namespace {

kv::Collaborator logger{kv::own_logger};
kv::Collaborator SimStrategy{"SimStrategy", "kavrel.ray.simlauncher", "SimStrategy"};

void log(const char* message) { logger.get().attr("log")(message); }

}  // namespace

PYBIND11_MODULE(attachedsim, m) {
    kv::wire(m);
    m.doc() = "Attached simulator: an address given by hand.";

    kv::Class(m, "SimLocal", {SimStrategy.at_load()})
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
             [](py::object) { log("Local environment - not starting the simulator, start it manually"); })
        .def("stop", "self", [](py::object) { log("Local environment - not stopping the simulator"); })
        .def("print_logs", "self", [](py::object) { log("Local environment - not printing logs"); })
        .finish();
}
