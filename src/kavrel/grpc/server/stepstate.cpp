// The simulator side's record of the last transition: the two latest
// observations, the actions paired with them and the latest reward.
#include "kv.hpp"

PYBIND11_MODULE(stepstate, m) {
    kv::Class(m, "State")
        .def("__init__", "self, state=None, action=None, reward=None, action_next=None, state_next=None",
             [](py::object self, py::object state, py::object action, py::object reward, py::object action_next,
                py::object state_next) {
                 self.attr("state") = state;
                 self.attr("action") = action;
                 self.attr("reward") = reward;
                 self.attr("action_next") = action_next;
                 self.attr("state_next") = state_next;
             })
        // Shifts the newer pair into the older one, then stores the new step.
        // Both reads come before the writes that would overwrite them.
        .def("update", "self, state, action, reward",
             [](py::object self, py::object state, py::object action, py::object reward) {
                 self.attr("state") = self.attr("state_next");
                 self.attr("action") = self.attr("action_next");
                 self.attr("reward") = reward;
                 self.attr("action_next") = action;
                 self.attr("state_next") = state;
             })
        .finish();
}
