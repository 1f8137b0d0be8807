// The environment class the environment manager hands to RLlib: the simulator
// environment, built on the same three values (registry, simulator id, inner
// environment configuration).
#include "kv.hpp"

PYBIND11_MODULE(simenv_selector, m) {
    m.doc() = "Environment class handed to RLlib for every simulator.";
    py::object base = py::module_::import("kavrel.ray.simenv").attr("EnvKavrel");
    m.attr("EnvKavrel") = base;
    m.attr("logger") = py::module_::import("kavrel.utils.logger").attr("get_logger")("kavrel.ray.simenv_selector");
    kv::Class(m, "EnvKavrelSelector", {base}).finish();
}
