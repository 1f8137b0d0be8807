// The selector trainer: trains one selector skill with PPO against the run's
// simulators, as the skill trainer does, and loads the trained policy into the
// selector skill at the end.
#include "kv.hpp"

#include "trainer.hpp"

using namespace pybind11::literals;

namespace {

constexpr const char* module_name = "kavrel.ray.selectorcoach";

// Collaborators looked up at call time (tests replace them).
kv::OldCollaborator policy_spec_attr, logger_attr;

py::dict policy_table(py::object skill) {
    py::object policy_spec = policy_spec_attr.get();
    py::dict policies;
    py::object selector_id = skill.attr("get_id")();
    py::int_ children(py::len(skill.attr("get_children_skills")()));
    policies[selector_id] = policy_spec("observation_space"_a = py::none(), "action_space"_a = children);
    for (py::handle child : skill.attr("get_children_skills")())
        policies[child.attr("get_id")()] = policy_spec("observation_space"_a = py::none(), "action_space"_a = py::none());
    return policies;
}

void train(py::object self, py::object training_iters) {
    py::object skill = self.attr("skill");
    kv::print(policy_table(skill));
    trainer::with_algorithm(
        self, logger_attr.get(),
        [&] {
            py::object config = trainer::base_config(self);
            trainer::prepare_run(self);
            return config.attr("build")();
        },
        [&](py::object algo) {
            long iterations = py::int_(training_iters);
            for (long i = 0; i < iterations; ++i) {
                algo.attr("train")();
                if (py::bool_(skill.attr("is_done_training")())) {
                    logger_attr.get().attr("log")("Finished training ", skill.attr("get_id")());
                    break;
                }
            }
            py::object directory = trainer::checkpoint_dir(algo.attr("save")());
            skill.attr("load_model")(directory);
            trainer::log_outputs(logger_attr.get(), skill.attr("get_id")(), directory, algo);
        });
}

}  // namespace

PYBIND11_MODULE(selectorcoach, m) {
    m.doc() = "PPO trainer of one selector skill.";
    m.attr("EnvManager") = py::module_::import("kavrel.ray.envhub").attr("EnvManager");
    m.attr("PolicySpec") = py::module_::import("ray.rllib.policy.policy").attr("PolicySpec");
    m.attr("logger") = py::module_::import("kavrel.utils.logger").attr("get_logger")(module_name);

    kv::Class c(m, "SelectorSkillTrainer");
    c.def("__init__", "self, skill, config",
          [](py::object self, py::object skill, py::object config) {
              trainer::construct(self, skill, config, module_name);
          })
        .def("policy_map_fn", "self, episode, worker",
             [](py::object self, py::object episode, py::object worker) {
                 return self.attr("skill").attr("policy_mapping_fn")(episode, worker);
             })
        .def("curriculum_fn_callback", "self, train_results, task_settable_env, env_ctx",
             [](py::object self, py::object train_results, py::object env, py::object) {
                 return trainer::curriculum_callback(self, train_results, env);
             })
        .def("train", "self, training_iters=1000", &train);
    trainer::def_pickling(c);
    c.finish();
    policy_spec_attr = kv::OldCollaborator(m, "PolicySpec");
    logger_attr = kv::OldCollaborator(m, "logger");
}
