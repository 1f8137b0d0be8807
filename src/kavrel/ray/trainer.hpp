// What the skill trainer and the selector trainer share: the class with its
// construction and curriculum callback, the training loop, the checkpoint
// directory of a save, and the clean-up that stops an algorithm and the
// simulators of a run however training ends.
#pragma once

#include "kv.hpp"

#include "../common.hpp"
#include "onerun.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <set>
#include <utility>
#include <vector>

namespace {

// Collaborators of both trainer modules, each read from the trainer's own
// module at call time (tests replace them).
kv::Collaborator EnvManager{"EnvManager", "kavrel.ray.envhub", "EnvManager"};
kv::Collaborator simulator_error{"simulator_error", "kavrel.ray.simenv", "simulator_error"};
kv::Collaborator methodcaller{"methodcaller", "operator", "methodcaller"};
kv::Collaborator lend{"lend", "kavrel.ray.ending", "lend"};
kv::Collaborator give_back{"give_back", "kavrel.ray.ending", "give_back"};
kv::Collaborator stop_simulators{"stop_simulators", "kavrel.ray.ending", "stop_simulators"};
kv::Collaborator ray_is_gone{"ray_is_gone", "kavrel.ray.ending", "ray_is_gone"};

}  // namespace

namespace trainer {

// Stores the skill node and the configuration and starts the run's environment
// manager.
inline void construct(py::object self, py::object skill, py::object config) {
    self.attr("skill") = skill;
    self.attr("config") = config;
    py::object env_config = config.attr("get")("env", py::dict());
    self.attr("env_config") = env_config;
    py::object strategy = env_config.attr("get")("strategy", "local");
    py::object launch = env_config.attr("get")("config", py::dict());
    self.attr("envhub") = EnvManager.get()(strategy, launch, py::arg("multi_agent") = false);
}

// A trainer travels with the PPO configuration (its callback is the task
// function): to the workers, and pickled into every checkpoint. Its state goes
// packed, and a copy unpacks it (the skill node and the manager, which hold Ray
// handles) only when an attribute is first read, so a checkpoint loads where
// those handles no longer exist.
inline constexpr const char* packed_attr = "_packed_state";

inline py::object pickler() { return py::module_::import("ray.cloudpickle"); }

// Why the packed state could not be unpacked, once that was tried and failed.
inline constexpr const char* unpack_error_attr = "_unpack_error";

inline py::dict get_state(py::object self) {
    py::dict state = self.attr("__dict__");
    py::dict packed;
    if (state.contains(packed_attr)) {
        packed[packed_attr] = state[packed_attr];
        return packed;
    }
    packed[packed_attr] = pickler().attr("dumps")(state);
    return packed;
}

// Unpacks the state on the first lookup that misses; a state that cannot be
// unpacked (Ray handles without Ray running) stays packed, is not tried again,
// and every missing attribute is an AttributeError that says why.
inline py::object get_attr(py::object self, py::str name) {
    py::dict state = self.attr("__dict__");
    std::string text = name;
    std::string why;
    py::object cause;
    if (text.rfind("__", 0) != 0 && state.contains(packed_attr)) {
        if (!state.contains(unpack_error_attr)) {
            try {
                py::object unpacked = pickler().attr("loads")(state[packed_attr]);
                state.attr("pop")(packed_attr);
                state.attr("update")(unpacked);
                if (state.contains(name)) return state[name];
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                state[unpack_error_attr] = e.value();
            }
        }
        if (state.contains(unpack_error_attr)) {
            cause = state[unpack_error_attr];
            why = " (its state could not be unpacked: " + std::string(py::str(py::type::handle_of(cause).attr("__name__"))) +
                  ": " + std::string(py::str(cause)) + ")";
        }
    }
    std::string message = "'" + std::string(py::str(py::type::handle_of(self).attr("__name__"))) +
                          "' object has no attribute '" + text + "'" + why;
    if (!cause) kv::raise(PyExc_AttributeError, message);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(message);
    error.attr("__cause__") = cause;
    PyErr_SetObject(PyExc_AttributeError, error.ptr());
    throw py::error_already_set();
}

// Before the algorithm exists: the manager hands every environment it creates
// the skill's current scenario and reward function (so a skill's first
// iteration trains on its own task), and the curriculum forgets the iteration
// it last stepped on, since the new algorithm counts its steps from zero.
inline void prepare_run(py::object self) {
    py::object skill = self.attr("skill");
    py::object scenario = py::none();
    try {
        scenario = skill.attr("get_current_scenario")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_IndexError)) throw;  // no curriculum: no scenario to set
    }
    py::object reward_func = skill.attr("get_reward_func")();
    if (!py::bool_(skill.attr("has_sent_reward")())) skill.attr("set_sent_reward_func")(true);
    self.attr("envhub").attr("set_start_task")(scenario, reward_func);
    skill.attr("reset_iteration_mark")();
}

// RLlib hands the curriculum's task to the training environments only; before
// each evaluation the evaluation environments get the skill's current scenario
// (and its reward function) too, so evaluation runs on the scenario being
// trained whether or not they share a simulator with the training ones. Returns
// once their simulators have both.
inline void set_evaluation_tasks(py::object self, py::object algorithm) {
    py::object workers = py::none();
    for (const char* name : {"eval_env_runner_group", "evaluation_workers"}) {
        workers = py::getattr(algorithm, name, py::none());
        if (!workers.is_none()) break;
    }
    if (workers.is_none()) return;
    py::object skill = self.attr("skill");
    py::object scenario;
    try {
        scenario = skill.attr("get_current_scenario")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_IndexError)) throw;
        return;  // no curriculum: the simulator's own scenario
    }
    workers.attr("foreach_env")(methodcaller.get()("start_task", scenario, skill.attr("get_reward_func")()));
}

// Where the trained policy and RLlib's progress files went, one line each.
inline void log_outputs(py::handle logger, py::object skill_id, py::object directory, py::object algo) {
    py::list tags = common::tags_of(skill_id);
    std::string id = py::str(skill_id);
    logger.attr("log")("Skill " + id + " saved its checkpoint to " + std::string(py::str(directory)), tags);
    logger.attr("log")("RLlib wrote the progress files of skill " + id +
                           " (progress.csv, result.json, TensorBoard events) to " +
                           std::string(py::str(algo.attr("logdir"))),
                       tags);
}

// After every iteration, for each environment: the reward function goes to
// every environment once (the skill node's flag says whether the skill has
// sent it, the environment's whether this environment got it), then the
// curriculum names the environment's next task.
inline py::object curriculum_callback(py::object self, py::object train_results, py::object env) {
    py::object skill = self.attr("skill");
    bool skill_sent = py::bool_(skill.attr("has_sent_reward")());
    bool env_sent = py::bool_(py::getattr(env, "sent_reward", py::bool_(false)));
    if (!skill_sent || !env_sent) {
        py::object reward_func = skill.attr("get_reward_func")();
        if (!skill_sent) skill.attr("set_sent_reward_func")(true);
        env.attr("set_reward")(reward_func);
    }
    return skill.attr("handle_curriculum")(train_results);
}

// The directory of a checkpoint as text: Algorithm.save() answers a result
// whose checkpoint carries it (older releases answered the text itself).
inline py::object checkpoint_dir(py::object saved) {
    if (py::isinstance<py::str>(saved)) return saved;
    py::object checkpoint = py::getattr(saved, "checkpoint", py::none());
    if (!checkpoint.is_none()) return checkpoint.attr("path");
    return py::str(saved);
}

// Steps of one rollout fragment: the train batch in fragments of at most
// max_fragment_steps. RLlib's old stack waits 60 s for a fragment (it passes
// no sample timeout) and then fails on the empty batch with KeyError 'obs';
// one fragment of a whole 4000-step batch is past that for a simulator at
// 15 ms a step, while short fragments leave every step 600 ms.
constexpr long max_fragment_steps = 100;

inline long fragment_length(py::object train_batch_size) {
    long batch = std::max(1L, py::int_(train_batch_size).cast<long>());
    long fragments = (batch + max_fragment_steps - 1) / max_fragment_steps;
    return (batch + fragments - 1) / fragments;
}

// The PPO configuration both trainers start from.
inline py::object base_config(py::object self) {
    py::dict inner;
    inner["id"] = self.attr("env_config")[py::str("name")];
    // The rollout and evaluation environments run in Ray workers, which import
    // the environment's module afresh: the driver's switch goes with them.
    py::object check = py::module_::import("kavrel.ray.simenv").attr("CHECK_OBSERVATIONS");
    if (!kv::truth(check)) inner["check_observations"] = false;
    py::dict env_config;
    env_config["kavrel"] = inner;
    py::dict evaluation_config;
    evaluation_config["explore"] = false;
    evaluation_config["render"] = "human";
    py::object config = py::module_::import("ray.rllib.algorithms.ppo").attr("PPOConfig")();
    long fragment = fragment_length(config.attr("train_batch_size"));
    return config.attr("rollouts")(py::arg("num_rollout_workers") = 1, py::arg("rollout_fragment_length") = fragment)
        .attr("resources")(py::arg("num_gpus") = 0)
        .attr("environment")(py::arg("env") = "kavrel", py::arg("env_config") = env_config,
                             py::arg("env_task_fn") = self.attr("curriculum_fn_callback"))
        .attr("evaluation")(py::arg("evaluation_num_workers") = 1, py::arg("evaluation_interval") = 10,
                            py::arg("evaluation_duration") = 10, py::arg("evaluation_parallel_to_training") = false,
                            py::arg("evaluation_config") = evaluation_config);
}

// Runs every clean-up step. While another error is on its way out, their
// errors are logged; otherwise the first one is raised once all have run.
inline void clean_up(py::handle logger, const std::vector<std::pair<const char*, std::function<void()>>>& steps,
                     bool propagating) {
    std::exception_ptr first;
    for (const auto& [what, step] : steps) {
        try {
            step();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // SystemExit, KeyboardInterrupt: at once
            if (!propagating && !first) {
                first = std::current_exception();
                continue;
            }
            logger.attr("log")(std::string("Failed to ") + what + ": " + std::string(py::str(e.value())));
        }
    }
    if (first) std::rethrow_exception(first);
}

// Physical cores among the CPUs `cpus` (torch's default on some builds where
// cores run two threads); 0 where the topology cannot be read.
inline int physical_cores(py::iterable cpus) {
    std::set<std::pair<std::string, std::string>> cores;
    for (py::handle cpu : cpus) {
        std::string dir = "/sys/devices/system/cpu/cpu" + std::string(py::str(cpu)) + "/topology/";
        std::ifstream package(dir + "physical_package_id"), core(dir + "core_id");
        std::string p, c;
        if (!(package >> p) || !(core >> c)) return 0;
        cores.emplace(p, c);
    }
    return static_cast<int>(cores.size());
}

// The learner runs in the process that trains (the local worker) beside the
// rollout workers and the simulators: while it trains, torch uses as many
// threads as CPUs the algorithm gave it, unless the user chose a number
// (OMP_NUM_THREADS or MKL_NUM_THREADS set, or torch.set_num_threads called:
// torch no longer at its default, one thread per CPU or per physical core
// this process may use).
struct LearnerThreads {
    py::object torch;
    int saved = 0;
    bool changed = false;

    void fit(py::handle algo) {
        py::module_ os = py::module_::import("os");
        py::object environ = os.attr("environ");
        for (const char* var : {"OMP_NUM_THREADS", "MKL_NUM_THREADS"})
            if (environ.attr("__contains__")(var).cast<bool>()) return;
        torch = py::module_::import("torch");
        saved = torch.attr("get_num_threads")().cast<int>();
        if (py::hasattr(os, "sched_getaffinity")) {
            py::object cpus = os.attr("sched_getaffinity")(0);
            if (saved != static_cast<int>(py::len(cpus)) && saved != physical_cores(cpus)) return;
        } else {
            py::object count = os.attr("cpu_count")();
            if (count.is_none() || saved != count.cast<int>()) return;
        }
        py::object config = algo.attr("config");
        double cpus = 1;
        for (const char* name : {"num_cpus_for_main_process", "num_cpus_for_local_worker", "num_cpus_for_driver"}) {
            py::object given = py::getattr(config, name, py::none());
            if (!given.is_none()) {
                cpus = py::float_(given);
                break;
            }
        }
        torch.attr("set_num_threads")(std::max(1, static_cast<int>(cpus)));
        changed = true;
    }

    void restore() {
        if (changed) torch.attr("set_num_threads")(saved);
        changed = false;
    }
};

// Builds the algorithm and runs `body` on it; however that ends, stops the
// algorithm (its workers close their environments and free their CPUs), every
// simulator that the run's registry launched, and then the registry itself.
inline void with_algorithm(py::object self, py::handle logger, const std::function<py::object()>& build,
                           const std::function<void(py::object)>& body) {
    py::object algo;
    LearnerThreads threads;
    py::object envhub = self.attr("envhub");
    auto steps = [&]() -> std::vector<std::pair<const char*, std::function<void()>>> {
        return {{"restore the learner's threads", [&] { threads.restore(); }},
                {"stop the algorithm",
                 [&] {
                     if (algo && !kv::truth(ray_is_gone.get()())) algo.attr("stop")();
                 }},
                {"stop the simulators", [&] { stop_simulators.get()(envhub); }},
                {"end the simulator registry", [&] { envhub.attr("end")(); }}};
    };
    try {
        algo = build();
        threads.fit(algo);
        body(algo);
    } catch (py::error_already_set& e) {
        // A failed simulator call in the error's chain is reported as the
        // kit's error naming the simulator and the call.
        py::object reported = e.matches(PyExc_Exception) ? simulator_error.get()(e.value()) : py::none();
        clean_up(logger, steps(), true);
        if (reported.is_none()) throw;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(reported.ptr())), reported.ptr());
        throw py::error_already_set();
    } catch (...) {
        kv::pass_if_ended();
        clean_up(logger, steps(), true);
        throw;
    }
    clean_up(logger, steps(), false);
}

// What sets one trainer's run apart.
struct Run {
    py::object callbacks;   // the algorithm's callbacks class; unset: RLlib's own
    py::dict build_kwargs;  // for the configuration's build()
    std::function<void()> after_iteration;
    std::function<void(py::object skill_id)> finished;  // the skill is done training: no more iterations
    const char* deliver = nullptr;  // the skill's method that takes the checkpoint directory
};

// The training loop of both trainers: up to `training_iters` iterations, fewer
// once the skill is done; then the checkpoint directory goes to the skill.
inline void train_loop(py::object self, py::object training_iters, const kv::Collaborator<>& logger, const Run& run) {
    py::object skill = self.attr("skill");
    with_algorithm(
        self, logger.get(),
        [&] {
            py::object config = base_config(self);
            if (run.callbacks) config = config.attr("callbacks")(run.callbacks);
            prepare_run(self);
            return config.attr("build")(**run.build_kwargs);
        },
        [&](py::object algo) {
            long iterations = py::int_(training_iters);
            for (long i = 0; i < iterations; ++i) {
                algo.attr("train")();
                if (run.after_iteration) run.after_iteration();
                if (py::bool_(skill.attr("is_done_training")())) {
                    run.finished(skill.attr("get_id")());
                    break;
                }
            }
            py::object directory = checkpoint_dir(algo.attr("save")());
            skill.attr(run.deliver)(directory);
            log_outputs(logger.get(), skill.attr("get_id")(), directory, algo);
        });
}

// One trainer's run, as one train() call.
inline void train(py::object self, py::object training_iters, const kv::Collaborator<>& logger, const Run& run) {
    onerun::run(lend, give_back, [&] { train_loop(self, training_iters, logger, run); });
}

// Builds the trainer class `name` of module `m`; `own` adds the members of its
// own, which follow __init__.
inline void define(py::module_ m, const char* name, void (*train)(py::object, py::object),
                   const std::function<void(kv::Class&)>& own = nullptr) {
    kv::Class c(m, name);
    c.def("__init__", "self, skill, config", &construct);
    if (own) own(c);
    c.def("curriculum_fn_callback", "self, train_results, task_settable_env, env_ctx",
          [](py::object self, py::object train_results, py::object env, py::object) {
              return curriculum_callback(self, train_results, env);
          })
        .def("train", "self, training_iters=1000", train)
        .def("set_evaluation_tasks", "self, algorithm", &set_evaluation_tasks)
        .def("__getstate__", "self", &get_state)
        .def("__setstate__", "self, state", &common::restore_dict_state)
        .def("__getattr__", "self, name", &get_attr)
        .finish();
}

}  // namespace trainer
