// The skill trainer: trains one plain skill with PPO against the run's
// simulators, lets the skill's curriculum set each environment's task after
// every iteration, and hands the checkpoint directory back to the skill.
#include "kv.hpp"

#include "trainer.hpp"

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator KavrelCallbacks{"KavrelCallbacks", "kavrel.ray.trainhooks", "KavrelCallbacks"};
kv::Collaborator logger{kv::own_logger};

void train(py::object self, py::object training_iters) {
    trainer::Run run;
    run.callbacks = KavrelCallbacks.get();
    run.build_kwargs["use_copy"] = false;
    run.after_iteration = [] { kv::print("Train step :)"); };
    run.finished = [](py::object skill_id) { kv::print(py::str("Finished training ") + py::str(skill_id)); };
    run.deliver = "set_checkout_directory";
    trainer::train(self, training_iters, logger, run);
}

}  // namespace

PYBIND11_MODULE(coach, m) {
    kv::wire(m);
    m.doc() = "PPO trainer of one plain skill.";

    trainer::define(m, "SkillTrainer", &train);
}
