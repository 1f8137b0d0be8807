// A selector without a fixed order of its children.
#include "kv.hpp"

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
kv::OldCollaborator selector_skill_attr;

}  // namespace

PYBIND11_MODULE(freeselector, m) {
    m.attr("ABC") = py::module_::import("abc").attr("ABC");
    m.attr("Skill") = py::module_::import("kavrel.agent.skill").attr("Skill");
    m.attr("SelectorSkill") = py::module_::import("kavrel.agent.skill.skillswitch").attr("SelectorSkill");
    selector_skill_attr = kv::OldCollaborator(m, "SelectorSkill");

    kv::Class(m, "VariableOrderSelectorSkill", {m.attr("SelectorSkill"), m.attr("ABC")})
        .def("__init__", "self, skill, children_skills, repeat=False",
             [](py::object self, py::object skill, py::object children, py::object) {
                 selector_skill_attr.get().attr("__init__")(self, skill, children);
             })
        .annotate(py::dict("skill"_a = m.attr("Skill"), "repeat"_a = kv::builtin("bool")))
        .def("policy_mapping_fn", "self, episode, worker", [](py::object, py::object, py::object) {})
        .finish();
}
