// The attached strategy: the user starts the simulator by hand and names its
// address in the launch settings; every simulator id is sent there.
#include "kv.hpp"

#include "strategy.hpp"

#include <string>
#include <vector>

namespace {

kv::Collaborator logger{kv::own_logger};
kv::Collaborator SimStrategy{"SimStrategy", "kavrel.ray.simlauncher", "SimStrategy"};

// The launch settings this strategy reads, offered to the environment manager
// (which warns of any other).
const std::vector<std::string> launch_settings = {"address"};

void log(const char* message) { logger.get().attr("log")(message); }

}  // namespace

PYBIND11_MODULE(attachedsim, m) {
    kv::wire(m);
    m.doc() = "Attached simulator: an address given by hand.";

    kv::Class(m, "SimLocal", {SimStrategy.at_load()})
        .def("__init__", "self, id, config, port", &strategy::keep)
        .def("get_id", "self", &strategy::get_id)
        .def("get_address", "self",
             [](py::object self) { return self.attr("config").attr("get")("address"); })
        .def("start", "self",
             [](py::object) { log("Local environment - not starting the simulator, start it manually"); })
        .def("stop", "self", [](py::object) { log("Local environment - not stopping the simulator"); })
        .def("print_logs", "self", [](py::object) { log("Local environment - not printing logs"); })
        .finish();
    kv::offer(m, "_c_launch_settings", &launch_settings);
}
