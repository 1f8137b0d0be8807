// The environment class the environment manager hands to RLlib: the simulator
// environment, built on the same three values (registry, simulator id, inner
// environment configuration).
#include "kv.hpp"

namespace {

kv::Collaborator EnvKavrel{"EnvKavrel", "kavrel.ray.simenv", "EnvKavrel"};
kv::Collaborator logger{kv::own_logger};

}  // namespace

PYBIND11_MODULE(simenv_selector, m) {
    kv::wire(m);
    m.doc() = "Environment class handed to RLlib for every simulator.";
    kv::Class(m, "EnvKavrelSelector", {EnvKavrel.at_load()}).finish();
}
