// Client factory: the training side asks it for the client of one simulator.
#include "kv.hpp"

namespace {

kv::Collaborator ClientImpl{"ClientImpl", "kavrel.grpc.client.simclient", "ClientImpl"};

}  // namespace

PYBIND11_MODULE(client, m) {
    kv::wire(m);
    m.doc() = "Factory of simulator clients.";

    // A new client for the simulator at `address`, not yet connected: the
    // caller runs its init() on the event loop that will drive it.
    kv::def(m, "make", "sim_id, env_id, address", [](py::object sim_id, py::object env_id, py::object address) {
        return ClientImpl.get()(sim_id, env_id, address);
    });
}
