// RLlib callbacks of the skill trainer: they only report the algorithm's
// start, every training iteration and every evaluation's metrics.
#include "kv.hpp"

namespace {

kv::Collaborator DefaultCallbacks{"DefaultCallbacks", "ray.rllib.algorithms.callbacks", "DefaultCallbacks"};
kv::Collaborator override_{"override", "ray.rllib.utils.annotations", "override"};
kv::Collaborator logger{kv::own_logger};

void log(const std::string& message) { logger.get().attr("log")(message); }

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
         {"on_episode_step", "on_episode_end", "on_evaluate_end", "on_train_result", "on_algorithm_init"})
        check(base)(cls.attr("__dict__")[hook]);
}
