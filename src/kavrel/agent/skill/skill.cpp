// A skill: one behaviour of the agent with its reward function, its curriculum
// of scenarios and, once trained, its policy.
#include "kv.hpp"

#include "curriculum.hpp"

namespace {

constexpr const char* module_name = "kavrel.agent.skill.skill";

// Collaborators looked up at call time (tests replace them).
kv::OldCollaborator policy_attr;

}  // namespace

PYBIND11_MODULE(skill, m) {
    m.attr("Policy") = py::module_::import("ray.rllib.policy.policy").attr("Policy");
    m.attr("reward_history_converged") = py::module_::import("kavrel.utils.math").attr("reward_history_converged");
    m.attr("logger") = py::module_::import("kavrel.utils.logger").attr("get_logger")(module_name);
    policy_attr = kv::OldCollaborator(m, "Policy");

    kv::Class skill(m, "Skill");
    skill
        .def("__init__", "self, skill_id, reward_func, trainable=True",
             [](py::object self, py::object skill_id, py::object reward_func, py::object trainable) {
                 self.attr("id") = skill_id;
                 self.attr("reward_func") = reward_func;
                 self.attr("scenarios") = py::list();
                 self.attr("current_scenario_idx") = py::int_(0);
                 self.attr("test_scenarios") = py::list();
                 self.attr("create_test_scenarios")();
                 self.attr("trainable") = trainable;
                 self.attr("done_training") = false;
                 self.attr("sent_reward") = false;
                 self.attr("policy") = py::none();
                 self.attr("policy_checkpoint_dir") = py::none();
                 curriculum::start_over(self);
             });
    curriculum::def_members(skill, module_name, true);
    skill
        .def("get_id", "self", [](py::object self) { return self.attr("id"); })
        .def("is_done_training", "self", [](py::object self) { return self.attr("done_training"); })
        .def("compute_single_action", "self, obs",
             [](py::object self, py::object obs) { return self.attr("policy").attr("compute_single_action")(obs); })
        .def("set_checkout_directory", "self, directory",
             [](py::object self, py::object directory) { self.attr("policy_checkpoint_dir") = directory; })
        .def("load_model", "self, checkpoint_dir",
             [](py::object self, py::object checkpoint_dir) {
                 curriculum::load_model(self, checkpoint_dir, policy_attr.get());
             })
        .def("get_policy_checkpoint_dir", "self", [](py::object self) { return self.attr("policy_checkpoint_dir"); })
        .def("get_policy", "self", [](py::object self) { return self.attr("policy"); })
        .def("__getstate__", "self", [](py::object self) { return self.attr("__dict__"); })
        .def("__setstate__", "self, state",
             [](py::object self, py::object state) { self.attr("__dict__").attr("update")(state); })
        // Reached only when the normal lookup failed: the attribute is missing.
        .def("__getattr__", "self, item",
             [](py::object, py::object item) -> py::object { kv::raise_attribute_key_error(item); })
        .finish();
}
