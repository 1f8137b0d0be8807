// RLlib callbacks of the trainers: the skill trainer's report the algorithm's
// start, every training iteration and every evaluation's metrics; both hand
// the evaluation environments the scenario being trained.
#include "kv.hpp"

namespace {

kv::Collaborator DefaultCallbacks{"DefaultCallbacks", "ray.rllib.algorithms.callbacks", "DefaultCallbacks"};
kv::Collaborator override_{"override", "ray.rllib.utils.annotations", "override"};
kv::Collaborator logger{kv::own_logger};

void log(const std::string& message) { logger.get().attr("log")(message); }

// Before an evaluation: the trainer whose task function the algorithm runs
// hands the evaluation environments the skill's current task.
void set_evaluation_tasks(py::object algorithm) {
    py::object config = py::getattr(algorithm, "config", py::none());
    py::object task_fn = config.is_none() ? py::none() : py::getattr(config, "env_task_fn", py::none());
    py::object trainer = task_fn.is_none() ? py::none() : py::getattr(task_fn, "__self__", py::none());
    py::object set = trainer.is_none() ? py::none() : py::getattr(trainer, "set_evaluation_tasks", py::none());
    if (!set.is_none()) set(algorithm);
}

}  // namespace

PYBIND11_MODULE(trainhooks, m) {
    kv::wire(m);
    m.doc() = "RLlib callbacks that log training progress.";
    py::handle base = DefaultCallbacks.at_load();

    // RLlib passes every hook argument by keyword.
    py::object cls =
        kv::Class(m, "KavrelCallbacks", {base})
            .def("on_episode_step", "self, *, worker, base_env, policies, episode, env_index, **kwargs",
                 [](py::object, py::object, py::object, py::object, py::object, py::object, py::object) {})
            .def("on_episode_end", "self, *, worker, base_env, policies, episode, env_index, **kwargs",
                 [](py::object, py::object, py::object, py::object, py::object, py::object, py::object) {})
            .def("on_evaluate_start", "self, *, algorithm, **kwargs",
                 [](py::object, py::object algorithm, py::object) { set_evaluation_tasks(algorithm); })
            .def("on_evaluate_end", "self, *, algorithm, evaluation_metrics, **kwargs",
                 [](py::object, py::object, py::object evaluation_metrics, py::object) {
                     log("evaluation metrics: " + std::string(py::str(evaluation_metrics)));
                 })
            .def("on_train_result", "self, *, algorithm, result, **kwargs",
                 [](py::object, py::object, py::object, py::object) { log("Train step"); })
            .def("on_algorithm_init", "self, *, algorithm, **kwargs",
                 [](py::object, py::object, py::object) { log("Algorithm init"); })
            .finish();
    // Each hook replaces one of DefaultCallbacks: checked as RLlib's own classes are.
    py::handle check = override_.at_load();
    for (const char* hook :
         {"on_episode_step", "on_episode_end", "on_evaluate_start", "on_evaluate_end", "on_train_result",
          "on_algorithm_init"})
        check(base)(cls.attr("__dict__")[hook]);

    // The selector trainer's callbacks: the evaluation task only, no log lines.
    py::object tasks = kv::Class(m, "EvaluationTaskCallbacks", {base})
                           .def("on_evaluate_start", "self, *, algorithm, **kwargs",
                                [](py::object, py::object algorithm, py::object) { set_evaluation_tasks(algorithm); })
                           .finish();
    check(base)(tasks.attr("__dict__")["on_evaluate_start"]);
}
