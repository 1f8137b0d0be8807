// A skill: one behaviour of the agent with its reward function, its curriculum
// of scenarios and, once trained, its policy.
#include "kv.hpp"

#include "curriculum.hpp"

namespace {

kv::Collaborator logger{kv::own_logger};

void construct(py::object self, py::object skill_id, py::object reward_func, py::object trainable) {
    curriculum::keep_reward(self, skill_id, reward_func);
    curriculum::begin(self, trainable);
    self.attr("policy") = py::none();
    self.attr("policy_checkpoint_dir") = py::none();
    curriculum::start_over(self);
}

}  // namespace

PYBIND11_MODULE(skill, m) {
    kv::wire(m);

    kv::Class skill(m, "Skill");
    skill.def("__init__", "self, skill_id, reward_func, trainable=True", &construct);
    curriculum::def_members(skill, true);
    curriculum::def_identity(skill)
        .def("compute_single_action", "self, obs",
             [](py::object self, py::object obs) { return self.attr("policy").attr("compute_single_action")(obs); })
        .def("set_checkout_directory", "self, directory",
             [](py::object self, py::object directory) { self.attr("policy_checkpoint_dir") = directory; });
    curriculum::def_load_model(skill)
        .def("get_policy_checkpoint_dir", "self", [](py::object self) { return self.attr("policy_checkpoint_dir"); })
        .def("get_policy", "self", [](py::object self) { return self.attr("policy"); });
    common::pickle_by_dict(skill)
        // Reached only when the normal lookup failed: the attribute is missing.
        .def("__getattr__", "self, item",
             [](py::object, py::object item) -> py::object { kv::raise_attribute_key_error(item); })
        .finish();
}
