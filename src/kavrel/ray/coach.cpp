// The skill trainer: trains one plain skill with PPO against the run's
// simulators, lets the skill's curriculum set each environment's task after
// every iteration, and hands the checkpoint directory back to the skill.
#include "kv.hpp"

#include "trainer.hpp"

using namespace pybind11::literals;

namespace {

constexpr const char* module_name = "kavrel.ray.coach";

// Collaborators looked up at call time (tests replace them).
kv::OldCollaborator logger_attr, kavrel_callbacks_attr;

void train(py::object self, py::object training_iters) {
    py::object skill = self.attr("skill");
    trainer::with_algorithm(
        self, logger_attr.get(),
        [&] {
            py::object config = trainer::base_config(self).attr("callbacks")(kavrel_callbacks_attr.get());
            trainer::prepare_run(self);
            return config.attr("build")("use_copy"_a = false);
        },
        [&](py::object algo) {
            long iterations = py::int_(training_iters);
            for (long i = 0; i < iterations; ++i) {
                algo.attr("train")();
                kv::print("Train step :)");
                if (py::bool_(skill.attr("is_done_training")())) {
                    kv::print(py::str("Finished training ") + py::str(skill.attr("get_id")()));
                    break;
                }
            }
            py::object directory = trainer::checkpoint_dir(algo.attr("save")());
            skill.attr("set_checkout_directory")(directory);
            trainer::log_outputs(logger_attr.get(), skill.attr("get_id")(), directory, algo);
        });
}

}  // namespace

PYBIND11_MODULE(coach, m) {
    m.doc() = "PPO trainer of one plain skill.";
    m.attr("EnvManager") = py::module_::import("kavrel.ray.envhub").attr("EnvManager");
    m.attr("KavrelCallbacks") = py::module_::import("kavrel.ray.trainhooks").attr("KavrelCallbacks");
    m.attr("logger") = py::module_::import("kavrel.utils.logger").attr("get_logger")(module_name);

    kv::Class c(m, "SkillTrainer");
    c.def("__init__", "self, skill, config",
          [](py::object self, py::object skill, py::object config) {
              trainer::construct(self, skill, config, module_name);
          })
        .def("curriculum_fn_callback", "self, train_results, task_settable_env, env_ctx",
             [](py::object self, py::object train_results, py::object env, py::object) {
                 return trainer::curriculum_callback(self, train_results, env);
             })
        .def("train", "self, training_iters=1000", &train);
    trainer::def_pickling(c);
    c.finish();
    logger_attr = kv::OldCollaborator(m, "logger");
    kavrel_callbacks_attr = kv::OldCollaborator(m, "KavrelCallbacks");
}
