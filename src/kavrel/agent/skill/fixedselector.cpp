// A selector that hands control to its children in the order of the child
// list, moving on one child at a time.
#include "kv.hpp"

#include <string>

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator ABC{"ABC", "abc", "ABC"};
kv::Collaborator Skill{"Skill", "kavrel.agent.skill", "Skill"};
kv::Collaborator SelectorSkill{"SelectorSkill", "kavrel.agent.skill.skillswitch", "SelectorSkill"};
kv::Collaborator Discrete{"Discrete", "gymnasium.spaces", "Discrete"};
kv::Collaborator Actor{"Actor", "kavrel.utils.actor", "Actor"};

// Indexes with a Python integer 0, so it takes element 0 of a tuple and the entry under key 0 of a
// dictionary.
py::object first(py::handle x) { return x[py::int_(0)]; }

// The child index in a policy's answer: compute_single_action answers
// (action, state_outs, extra), a bare action is taken as it is. Refuses what
// is no index of a child.
long long child_index(py::object answer, py::handle selector_id, long long children) {
    if (py::isinstance<py::tuple>(answer)) answer = first(answer);
    std::string who = "Selector " + std::string(py::str(selector_id));
    // Accepts whatever offers `__index__`, NumPy integers included; a float such as 1.0 is
    // refused.
    PyObject* index = PyNumber_Index(answer.ptr());
    if (!index) {
        PyErr_Clear();
        kv::raise(PyExc_TypeError, who + " chose a child that is not an integer index: " +
                                       std::string(py::repr(answer)));
    }
    // Takes over the new reference from PyNumber_Index. The range is checked on Python integers,
    // so a huge value ends as an IndexError here and cannot overflow the cast below.
    auto k = py::reinterpret_steal<py::int_>(index);
    if (k < py::int_(0) || k >= py::int_(children)) {
        kv::raise(PyExc_IndexError, who + " chose child " + std::string(py::str(k)) + " of " +
                                        std::to_string(children) + " children");
    }
    return k.cast<long long>();
}

py::object policy_mapping_fn(py::object self, py::object episode, py::object worker) {
    // Peels poll()'s answer: its first element holds the observations, keyed by environment and
    // then by agent, both 0 here.
    py::object state = first(first(first(worker.attr("env").attr("to_base_env")().attr("poll")())));
    py::object id = self.attr("id");
    py::object policy = episode.attr("policy_map").attr("cache")[id];
    py::object children = self.attr("children_skills");
    auto n = static_cast<long long>(py::len(children));
    // Checked before `current_selection` is touched, so a refused choice leaves the selector where
    // it was. With no children every index is refused.
    long long k = child_index(policy.attr("compute_single_action")(state), id, n);
    long long cur = self.attr("current_selection").cast<long long>();
    auto child_id = [&] { return py::object(children[py::int_(k)].attr("id")); };
    // Tested before the last-child case: with a single child, k, cur and n - 1 are all 0, and that
    // child is answered whatever `repeat` says.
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
    kv::wire(m);

    // The bases are resolved while the module loads; a SelectorSkill replaced later reaches only
    // the constructor's call.
    kv::Class(m, "FixedOrderSelectorSkill", {SelectorSkill.get(), ABC.get()})
        .def("__init__", "self, skill, children_skills, repeat=True",
             [](py::object self, py::object skill, py::object children, py::object repeat) {
                 // Sets the `id` and `children_skills` that policy_mapping_fn reads, and leaves
                 // `trainable` at its default of True.
                 SelectorSkill.get().attr("__init__")(self, skill, children);
                 self.attr("repeat") = repeat;
                 // Three children give the actions 0, 1 and 2, the range child_index accepts.
                 self.attr("action_space") = Discrete.get()(py::len(children));
                 self.attr("current_skill_selection_index") = py::int_(0);
                 self.attr("current_selection") = py::int_(0);
             })
        .annotate(py::dict("skill"_a = Skill.get(), "repeat"_a = kv::builtin("bool")))
        .def("policy_mapping_fn", "self, episode, worker", &policy_mapping_fn)
        .finish();
}
