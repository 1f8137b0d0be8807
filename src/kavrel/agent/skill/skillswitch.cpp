// The base of selector skills: a skill whose decision is which child skill
// acts, trained against a curriculum like a plain skill.
#include "kv.hpp"

#include "curriculum.hpp"

namespace {

constexpr const char* module_name = "kavrel.agent.skill.skillswitch";

// Collaborators looked up at call time (tests replace them).
kv::OldCollaborator policy_attr;

}  // namespace

PYBIND11_MODULE(skillswitch, m) {
    m.attr("ray") = py::module_::import("ray");
    m.attr("Policy") = py::module_::import("ray.rllib.policy.policy").attr("Policy");
    m.attr("reward_history_converged") = py::module_::import("kavrel.utils.math").attr("reward_history_converged");
    policy_attr = kv::OldCollaborator(m, "Policy");

    kv::Class selector(m, "SelectorSkill");
    selector
        .def("__init__", "self, skill, children_skills, trainable=True",
             [](py::object self, py::object skill, py::object children, py::object trainable) {
                 self.attr("id") = skill.attr("get_id")();
                 self.attr("reward_func") = skill.attr("get_reward_func")();
                 self.attr("children_skills") = children;
                 self.attr("scenarios") = py::list();
                 self.attr("current_scenario_idx") = py::int_(0);
                 self.attr("test_scenarios") = py::list();
                 self.attr("create_test_scenarios")();
                 self.attr("trainable") = trainable;
                 self.attr("current_scenario_idx") = py::int_(0);
                 self.attr("done_training") = false;
                 self.attr("sent_reward") = false;
                 curriculum::start_over(self);
             })
        .def("get_children_skills", "self", [](py::object self) { return self.attr("children_skills"); });
    curriculum::def_members(selector, module_name, false);
    selector
        .def("load_model", "self, checkpoint_dir",
             [](py::object self, py::object checkpoint_dir) {
                 curriculum::load_model(self, checkpoint_dir, policy_attr.get());
             })
        .def("get_policy_checkpoint_dir", "self",
             [](py::object self) { return py::getattr(self, "policy_checkpoint_dir", py::none()); })
        .def("get_policy", "self", [](py::object self) { return py::getattr(self, "policy", py::none()); })
        .def("get_id", "self", [](py::object self) { return self.attr("id"); })
        .def("is_done_training", "self", [](py::object self) { return self.attr("done_training"); })
        .finish();
}
