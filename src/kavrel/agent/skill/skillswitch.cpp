// The base of selector skills: a skill whose decision is which child skill
// acts, trained against a curriculum like a plain skill.
#include "kv.hpp"

namespace {

// Declared before the curriculum's collaborators: the module's first attribute.
kv::Collaborator ray{"ray", "ray", kv::whole};

}  // namespace

#include "curriculum.hpp"

namespace {

// Id and reward function are the skill's whose decisions the selector makes.
void construct(py::object self, py::object skill, py::object children, py::object trainable) {
    py::object id = skill.attr("get_id")();
    py::object reward_func = skill.attr("get_reward_func")();
    curriculum::keep_reward(self, id, reward_func);
    self.attr("children_skills") = children;
    curriculum::begin(self, trainable);
    curriculum::start_over(self);
}

}  // namespace

PYBIND11_MODULE(skillswitch, m) {
    kv::wire(m);

    kv::Class selector(m, "SelectorSkill");
    selector.def("__init__", "self, skill, children_skills, trainable=True", &construct)
        .def("get_children_skills", "self", [](py::object self) { return self.attr("children_skills"); });
    curriculum::def_members(selector, false);
    curriculum::def_load_model(selector)
        .def("get_policy_checkpoint_dir", "self",
             [](py::object self) { return py::getattr(self, "policy_checkpoint_dir", py::none()); })
        .def("get_policy", "self", [](py::object self) { return py::getattr(self, "policy", py::none()); });
    curriculum::def_identity(selector).finish();
}
