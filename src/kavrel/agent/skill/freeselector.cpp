// A selector without a fixed order of its children.
#include "kv.hpp"

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator ABC{"ABC", "abc", "ABC"};
kv::Collaborator Skill{"Skill", "kavrel.agent.skill", "Skill"};
kv::Collaborator SelectorSkill{"SelectorSkill", "kavrel.agent.skill.skillswitch", "SelectorSkill"};

}  // namespace

PYBIND11_MODULE(freeselector, m) {
    kv::wire(m);

    kv::Class(m, "VariableOrderSelectorSkill", {SelectorSkill.get(), ABC.get()})
        .def("__init__", "self, skill, children_skills, repeat=False",
             [](py::object self, py::object skill, py::object children, py::object) {
                 SelectorSkill.get().attr("__init__")(self, skill, children);
             })
        .annotate(py::dict("skill"_a = Skill.get(), "repeat"_a = kv::builtin("bool")))
        .def("policy_mapping_fn", "self, episode, worker", [](py::object, py::object, py::object) {})
        .finish();
}
