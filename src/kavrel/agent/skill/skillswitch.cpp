// The base of selector skills: a skill whose decision is which child skill
// acts, trained against a curriculum like a plain skill.
#include "kv.hpp"

namespace {

// Declared before the curriculum's collaborators: the module's first attribute.
kv::Collaborator ray{"ray", "ray", kv::whole};

}  // namespace

#include "curriculum.hpp"

PYBIND11_MODULE(skillswitch, m) {
    kv::wire(m);

    kv::Class selector(m, "SelectorSkill");
    selector
        .def("__init__", "self, skill, children_skills, trainable=True",
             [](py::object self, py::object skill, py::object children, py::object trainable) {
                 py::object id = skill.attr("get_id")();
                 py::object reward_func = skill.attr("get_reward_func")();
                 curriculum::refuse_unsendable_reward(id, reward_func);
                 self.attr("id") = id;
                 self.attr("reward_func") = reward_func;
                 self.attr("children_skills") = children;
                 curriculum::begin(self, trainable);
                 curriculum::start_over(self);
             })
        .def("get_children_skills", "self", [](py::object self) { return self.attr("children_skills"); });
    curriculum::def_members(selector, false);
    selector
        .def("load_model", "self, checkpoint_dir",
             [](py::object self, py::object checkpoint_dir) { curriculum::load_model(self, checkpoint_dir); })
        .def("get_policy_checkpoint_dir", "self",
             [](py::object self) { return py::getattr(self, "policy_checkpoint_dir", py::none()); })
        .def("get_policy", "self", [](py::object self) { return py::getattr(self, "policy", py::none()); })
        .def("get_id", "self", [](py::object self) { return self.attr("id"); })
        .def("is_done_training", "self", [](py::object self) { return self.attr("done_training"); })
        .finish();
}
