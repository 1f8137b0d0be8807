// The selector trainer: trains one selector skill with PPO against the run's
// simulators, as the skill trainer does, and loads the trained policy into the
// selector skill at the end.
#include "kv.hpp"

#include "trainer.hpp"

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator PolicySpec{"PolicySpec", "ray.rllib.policy.policy", "PolicySpec"};
kv::Collaborator EvaluationTaskCallbacks{"EvaluationTaskCallbacks", "kavrel.ray.trainhooks",
                                         "EvaluationTaskCallbacks"};
kv::Collaborator logger{kv::own_logger};

py::dict policy_table(py::object skill) {
    py::object policy_spec = PolicySpec.get();
    py::dict policies;
    py::object selector_id = skill.attr("get_id")();
    py::int_ children(py::len(skill.attr("get_children_skills")()));
    policies[selector_id] = policy_spec("observation_space"_a = py::none(), "action_space"_a = children);
    for (py::handle child : skill.attr("get_children_skills")())
        policies[child.attr("get_id")()] = policy_spec("observation_space"_a = py::none(), "action_space"_a = py::none());
    return policies;
}

void train(py::object self, py::object training_iters) {
    kv::print(policy_table(self.attr("skill")));
    trainer::Run run;
    run.callbacks = EvaluationTaskCallbacks.get();
    run.finished = [](py::object skill_id) { logger.get().attr("log")("Finished training ", skill_id); };
    run.deliver = "load_model";
    trainer::train(self, training_iters, logger, run);
}

}  // namespace

PYBIND11_MODULE(selectorcoach, m) {
    kv::wire(m);
    m.doc() = "PPO trainer of one selector skill.";

    trainer::define(m, "SelectorSkillTrainer", &train, [](kv::Class& c) {
        c.def("policy_map_fn", "self, episode, worker", [](py::object self, py::object episode, py::object worker) {
            return self.attr("skill").attr("policy_mapping_fn")(episode, worker);
        });
    });
}
