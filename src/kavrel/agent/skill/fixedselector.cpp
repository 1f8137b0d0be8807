// A selector that hands control to its children in the order of the child
// list, moving on one child at a time.
#include "kv.hpp"

#include <string>

using namespace pybind11::literals;

namespace {

constexpr const char* module_name = "kavrel.agent.skill.fixedselector";

// Collaborators looked up at call time (tests replace them).
kv::OldCollaborator selector_skill_attr, discrete_attr;

py::object first(py::handle x) { return x[py::int_(0)]; }

// The child index in a policy's answer: compute_single_action answers
// (action, state_outs, extra), a bare action is taken as it is. Refuses what
// is no index of a child.
long long child_index(py::object answer, py::handle selector_id, long long children) {
    if (py::isinstance<py::tuple>(answer)) answer = first(answer);
    std::string who = "Selector " + std::string(py::str(selector_id));
    PyObject* index = PyNumber_Index(answer.ptr());
    if (!index) {
        PyErr_Clear();
        kv::raise(PyExc_TypeError, who + " chose a child that is not an integer index: " +
                                       std::string(py::repr(answer)));
    }
    auto k = py::reinterpret_steal<py::int_>(index);
    if (k < py::int_(0) || k >= py::int_(children)) {
        kv::raise(PyExc_IndexError, who + " chose child " + std::string(py::str(k)) + " of " +
                                        std::to_string(children) + " children");
    }
    return k.cast<long long>();
}

py::object policy_mapping_fn(py::object self, py::object episode, py::object worker) {
    py::object state = first(first(first(worker.attr("env").attr("to_base_env")().attr("poll")())));
    py::object id = self.attr("id");
    py::object policy = episode.attr("policy_map").attr("cache")[id];
    py::object children = self.attr("children_skills");
    auto n = static_cast<long long>(py::len(children));
    long long k = child_index(policy.attr("compute_single_action")(state), id, n);
    long long cur = self.attr("current_selection").cast<long long>();
    auto child_id = [&] { return py::object(children[py::int_(k)].attr("id")); };
    if (k == cur) return child_id();
    if (k + 1 == n) {
        if (!py::bool_(self.attr("repeat"))) return py::none();
        self.attr("current_selection") = py::int_(0);
        return child_id();
    }
    if (k - cur == 1) self.attr("current_selection") = py::int_(k);
    return child_id();
}

}  // namespace

PYBIND11_MODULE(fixedselector, m) {
    m.attr("ABC") = py::module_::import("abc").attr("ABC");
    m.attr("Skill") = py::module_::import("kavrel.agent.skill").attr("Skill");
    m.attr("SelectorSkill") = py::module_::import("kavrel.agent.skill.skillswitch").attr("SelectorSkill");
    m.attr("Discrete") = py::module_::import("gymnasium.spaces").attr("Discrete");
    m.attr("Actor") = py::module_::import("kavrel.utils.actor").attr("Actor");
    selector_skill_attr = kv::OldCollaborator(m, "SelectorSkill");
    discrete_attr = kv::OldCollaborator(m, "Discrete");

    kv::Class(m, "FixedOrderSelectorSkill", {m.attr("SelectorSkill"), m.attr("ABC")})
        .def("__init__", "self, skill, children_skills, repeat=True",
             [](py::object self, py::object skill, py::object children, py::object repeat) {
                 selector_skill_attr.get().attr("__init__")(self, skill, children);
                 self.attr("repeat") = repeat;
                 self.attr("action_space") = discrete_attr.get()(py::len(children));
                 self.attr("current_skill_selection_index") = py::int_(0);
                 self.attr("current_selection") = py::int_(0);
             })
        .annotate(py::dict("skill"_a = m.attr("Skill"), "repeat"_a = kv::builtin("bool")))
        .def("policy_mapping_fn", "self, episode, worker", &policy_mapping_fn)
        .finish();
}
