// Client factory: the training side asks it for the client of one simulator.
#include "kv.hpp"

PYBIND11_MODULE(client, m) {
    m.doc() = "Factory of simulator clients.";
    m.attr("ClientImpl") = kv::import_from("kavrel.grpc.client.simclient", "ClientImpl");

    // A new client for the simulator at `address`, not yet connected: the
    // caller runs its init() on the event loop that will drive it.
    kv::def(m, "make", "sim_id, env_id, address", [](py::object sim_id, py::object env_id, py::object address) {
        return py::module_::import("kavrel.grpc.client.client").attr("ClientImpl")(sim_id, env_id, address);
    });
}
