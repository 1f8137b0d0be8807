// The curriculum that plain skills and selector skills share: stepping through
// scenarios on training results, the dictionary form, policy loading.
#pragma once

#include "kv.hpp"

#include "../../common.hpp"

#include <algorithm>

namespace {

// The skill modules' collaborators, looked up at call time (tests replace them).
kv::Collaborator Policy{"Policy", "ray.rllib.policy.policy", "Policy"};
kv::Collaborator reward_history_converged{"reward_history_converged", "kavrel.utils.math",
                                          "reward_history_converged"};
kv::Collaborator Scenario{"Scenario", "kavrel.agent.scenario.Scenario", "Scenario"};
kv::Collaborator RangeScenario{"RangeScenario", "kavrel.agent.scenario.RangeScenario", "RangeScenario"};
kv::Collaborator ChoiceScenario{"ChoiceScenario", "kavrel.agent.scenario.ChoiceScenario", "ChoiceScenario"};
kv::Collaborator FixedScenario{"FixedScenario", "kavrel.agent.scenario.FixedScenario", "FixedScenario"};
// The encoder that writes a reward function for the simulators (SetRewardFunc).
kv::Collaborator Serializer{"Serializer", "kavrel.utils.serializer", "Serializer"};

}  // namespace

namespace curriculum {

// Result keys that are present when RLlib hands an iteration's results to the
// task function and that change from one iteration to the next ("training_iteration"
// is added only afterwards, so it comes last).
inline constexpr const char* iteration_keys[] = {
    "num_env_steps_sampled_lifetime",
    "timesteps_total",
    "training_iteration",
};

// The attribute that remembers the iteration of the last curriculum step.
inline constexpr const char* iteration_attr = "curriculum_iteration";

// The attribute holding the rewards of the episodes recorded since the current
// scenario was set: the evidence the curriculum judges it on.
inline constexpr const char* evidence_attr = "scenario_episode_rewards";

// Every environment has an episode in progress when the scenario changes;
// begun under the earlier scenario, each is the first its environment ends
// afterwards. This many of the next recorded episodes are not evidence.
inline constexpr const char* stale_attr = "stale_episodes";

// Whether the current iteration's first call moved the scenario.
inline constexpr const char* moved_attr = "moved_this_iteration";

// A reward function reaches the simulators as JSON text, written by the
// client's encoder: one that it cannot write is refused where it is given,
// naming the skill, not when the first environment is sent it.
inline void refuse_unsendable_reward(py::handle skill_id, py::handle reward_func) {
    try {
        Serializer.get().attr("serialize_stringify")(reward_func);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        std::string message = "Skill `" + std::string(py::str(skill_id)) +
                              "` has a reward function that cannot be sent to its simulators as JSON: " +
                              std::string(py::str(e.value())) +
                              " (give a JSON value: a dictionary, list, text, number, truth value or None)";
        py::raise_from(e, PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
}

inline py::object episode_rewards(py::handle results) {
    return results[py::str("hist_stats")][py::str("episode_reward")];
}

// results[key] where the results hold it, else a null object.
inline py::object result_value(py::handle results, const char* key) {
    py::str k(key);
    if (!py::hasattr(results, "__contains__") || !results.attr("__contains__")(k).cast<bool>()) return py::object();
    return results[k];
}

// How many episodes the iteration recorded. RLlib's old stack puts the count
// at the top of the results; some releases keep it only under "env_runners"
// or "sampler_results".
inline size_t episodes_this_iter(py::handle results) {
    py::object count = result_value(results, "episodes_this_iter");
    for (const char* part : {"env_runners", "sampler_results"}) {
        if (count) break;
        py::object within = result_value(results, part);
        if (within) count = result_value(within, "episodes_this_iter");
    }
    if (!count) throw py::key_error("episodes_this_iter");
    return py::int_(count).cast<size_t>();
}

// The rewards of this iteration's own episodes: hist_stats is a window over
// the last episodes across iterations, and this iteration's are its last ones.
// Those begun before the scenario was set are left out.
inline py::list iteration_rewards(py::object self, py::handle results, size_t count) {
    py::list window(episode_rewards(results));
    size_t n = std::min(count, py::len(window));
    size_t stale = py::int_(py::getattr(self, stale_attr, py::int_(0))).cast<size_t>();
    size_t skip = std::min(stale, n);
    self.attr(stale_attr) = py::int_(stale - skip);
    py::list own;
    for (size_t i = py::len(window) - n + skip; i < py::len(window); ++i) own.append(window[i]);
    return own;
}

inline void forget_evidence(py::object self) { self.attr(evidence_attr) = py::list(); }

// A new skill's id and reward function, refused first where the simulators
// could not take it.
inline void keep_reward(py::object self, py::object skill_id, py::object reward_func) {
    refuse_unsendable_reward(skill_id, reward_func);
    self.attr("id") = skill_id;
    self.attr("reward_func") = reward_func;
}

// The fields a new skill's curriculum starts with, after its id and reward
// function.
inline void begin(py::object self, py::object trainable) {
    self.attr("scenarios") = py::list();
    self.attr("current_scenario_idx") = py::int_(0);
    self.attr("test_scenarios") = py::list();
    self.attr("create_test_scenarios")();
    self.attr("trainable") = trainable;
    self.attr("done_training") = false;
    self.attr("sent_reward") = false;
}

// A curriculum's state before its first step, and again for a new algorithm
// (its environments start on the current scenario).
inline void start_over(py::object self) {
    self.attr(iteration_attr) = py::none();
    forget_evidence(self);
    self.attr(stale_attr) = py::int_(0);
    self.attr(moved_attr) = false;
}

// Adds an iteration's episodes to the current scenario's evidence (its latest
// common::episode_window episodes) and answers the evidence.
inline py::list add_evidence(py::object self, const py::list& rewards) {
    py::list evidence(py::getattr(self, evidence_attr, py::list()));
    for (py::handle r : rewards) evidence.append(r);
    size_t n = py::len(evidence);
    constexpr size_t window = common::episode_window;
    if (n > window) evidence = py::list(evidence[py::slice(n - window, n, 1)]);
    self.attr(evidence_attr) = evidence;
    return evidence;
}

// What tells this iteration's results from the next one's, or None.
inline py::object iteration_mark(py::handle results) {
    for (const char* key : iteration_keys)
        if (py::object mark = result_value(results, key)) return mark;
    return py::none();
}

// One curriculum step. RLlib calls the task function once per environment with
// the same results: only the first call of an iteration may advance, the others
// hand out the scenario that call left current. A scenario is judged on the
// episodes begun since it was set, never on an earlier scenario's, and an
// iteration that recorded no episode of its own does not converge.
inline py::object handle(py::object self, py::object results, py::handle converged_fn) {
    py::object rewards = episode_rewards(results);
    size_t count = episodes_this_iter(results);  // a result without it is refused before anything happens
    kv::print(rewards);
    py::object mark = iteration_mark(results);
    if (!mark.is_none() && mark.equal(py::getattr(self, iteration_attr, py::none()))) {
        if (py::bool_(py::getattr(self, moved_attr, py::bool_(false))))
            self.attr(stale_attr) = py::int_(self.attr(stale_attr)) + py::int_(1);
        return self.attr("get_current_scenario")();
    }
    py::list own = iteration_rewards(self, results, count);
    py::object threshold = self.attr("get_current_scenario_reward_threshold")();
    py::list evidence = add_evidence(self, own);
    bool converged = py::len(own) > 0 && py::bool_(converged_fn(threshold, evidence));
    bool moved = converged && !py::bool_(self.attr("is_done_training")());
    if (moved) {
        self.attr("move_to_next_scenario")();
        self.attr(stale_attr) = py::int_(1);
    }
    self.attr(moved_attr) = moved;
    self.attr(iteration_attr) = mark;
    return self.attr("get_current_scenario")();
}

// Advances the cursor; past the last scenario it falls back and training is done.
inline void move(py::object self, bool report) {
    py::object idx = py::object(self.attr("current_scenario_idx")) + py::int_(1);
    self.attr("current_scenario_idx") = idx;
    forget_evidence(self);
    py::int_ count(py::len(self.attr("scenarios")));
    if (report) {
        kv::print("Moving to next scenario!", idx, "out of ", count);
        kv::print(idx, count);
    }
    if (idx >= count) {
        self.attr("current_scenario_idx") = idx - py::int_(1);
        self.attr("done_training") = true;
    }
}

inline py::object current_scenario(py::object self) {
    return self.attr("scenarios")[self.attr("current_scenario_idx")];
}

inline void create_test_scenarios(py::object self) {
    py::object samples = self.attr("test_scenarios");
    for (py::handle scenario : self.attr("scenarios")) {
        for (int i = 0; i < 5; ++i) samples.attr("append")(scenario.attr("sample")());
    }
}

inline py::dict to_dict(py::object self) {
    py::dict form;
    form["id"] = self.attr("id");
    form["reward_func"] = self.attr("reward_func");
    py::dict scenarios;
    form["scenario"] = scenarios;
    py::int_ pos(0);
    for (py::handle scenario : self.attr("scenarios")) {
        py::dict vars;
        scenarios[pos] = vars;
        for (py::handle item : scenario.attr("state").attr("items")()) {
            py::tuple kv_pair = py::reinterpret_borrow<py::tuple>(item);
            vars[kv_pair[0]] = kv_pair[1].attr("to_dict")();
        }
        pos = pos + py::int_(1);
    }
    form["trainable"] = self.attr("trainable");
    return form;
}

// An entry rebuilt from its dictionary form; the form's keys tell its kind.
inline py::object entry_from_form(py::handle form) {
    auto has = [&](const char* key) { return form.attr("__contains__")(py::str(key)).cast<bool>(); };
    if (has("low") || has("high")) {
        py::object noise = has("noise") ? py::object(form[py::str("noise")]) : py::object(py::float_(0.0));
        return RangeScenario.get()(py::arg("low") = form[py::str("low")], py::arg("high") = form[py::str("high")],
                                   py::arg("noise") = noise);
    }
    if (has("options")) return ChoiceScenario.get()(py::arg("options") = form[py::str("options")]);
    for (const char* key : {"constant", "value"}) {
        if (has(key)) return FixedScenario.get()(form[py::str(key)]);
    }
    kv::raise(PyExc_ValueError, "Unknown scenario entry form: " + std::string(py::repr(form)));
}

// Sets id and reward function, then appends the scenarios of the form to the
// curriculum (all or none), so the cursor and the flags stay valid.
inline void from_dict(py::object self, py::object form) {
    self.attr("id") = form[py::str("id")];
    py::object reward_func = form[py::str("reward_func")];
    refuse_unsendable_reward(self.attr("id"), reward_func);
    self.attr("reward_func") = reward_func;
    py::object scenarios = form[py::str("scenario")];
    py::list rebuilt;
    for (py::handle pos : scenarios) {
        py::object vars = scenarios[pos];
        py::dict entries;
        for (py::handle name : vars) entries[name] = entry_from_form(vars[name]);
        rebuilt.append(Scenario.get()(entries));
    }
    self.attr("scenarios").attr("extend")(rebuilt);
}

// An RLlib policy holds locks and cannot be pickled; one that a skill loaded
// travels by its state instead (weights and spec), so a remote skill node can
// hand its policy out and a skill holding one can be copied.
inline void pickle_by_state(py::handle policy) {
    py::handle base = Policy.at_load();
    if (!py::isinstance(policy, base)) return;
    py::object rebuild = base.attr("from_state");
    py::module_::import("copyreg").attr("pickle")(
        py::type::of(policy), py::cpp_function([rebuild](py::object p) {
            return py::make_tuple(rebuild, py::make_tuple(p.attr("get_state")()));
        }));
}

// Stores the directory, then loads the checkpoint's default policy. The
// directory is a text or any path-like object (a pathlib.Path).
inline void load_model(py::object self, py::object checkpoint_dir) {
    self.attr("policy_checkpoint_dir") = checkpoint_dir;
    py::object directory = py::module_::import("os").attr("fspath")(checkpoint_dir);
    py::object path = directory + py::str("/policies/default_policy/");
    py::object policy = Policy.get().attr("from_checkpoint")(path);
    pickle_by_state(policy);
    self.attr("policy") = policy;
}

// The curriculum members that plain and selector skills share, in class order.
inline void def_members(kv::Class& c, bool report) {
    c.def("has_sent_reward", "self", [](py::object self) { return self.attr("sent_reward"); })
        .def("set_sent_reward_func", "self, sent",
             [](py::object self, py::object sent) { self.attr("sent_reward") = sent; })
        .def("add_scenario", "self, scenario",
             [](py::object self, py::object scenario) { self.attr("scenarios").attr("append")(scenario); })
        .def("get_reward_func", "self", [](py::object self) { return self.attr("reward_func"); })
        .def("create_test_scenarios", "self", [](py::object self) { create_test_scenarios(self); })
        .def("to_dict", "self", [](py::object self) { return to_dict(self); })
        .def("from_dict", "self, skill_dict",
             [](py::object self, py::object form) { from_dict(self, form); })
        .def("handle_curriculum", "self, train_results",
             [](py::object self, py::object results) {
                 return handle(self, results, reward_history_converged.get());
             })
        .def("get_current_scenario_reward_threshold", "self",
             [](py::object self) { return self.attr("get_current_scenario")().attr("get_reward_threshold")(); })
        .def("move_to_next_scenario", "self", [report](py::object self) { move(self, report); })
        .def("get_current_scenario", "self", [](py::object self) { return current_scenario(self); })
        .def("get_current_scenario_idx", "self", [](py::object self) { return self.attr("current_scenario_idx"); })
        .def("is_trainable", "self", [](py::object self) { return self.attr("trainable"); })
        // A new algorithm counts its iterations from zero again, and its
        // episodes are the new policy's.
        .def("reset_iteration_mark", "self", [](py::object self) { start_over(self); });
}

// Members plain and selector skills define alike, each where its class has it.
inline kv::Class& def_identity(kv::Class& c) {
    return c.def("get_id", "self", [](py::object self) { return self.attr("id"); })
        .def("is_done_training", "self", [](py::object self) { return self.attr("done_training"); });
}

inline kv::Class& def_load_model(kv::Class& c) {
    return c.def("load_model", "self, checkpoint_dir",
                 [](py::object self, py::object checkpoint_dir) { load_model(self, checkpoint_dir); });
}

}  // namespace curriculum
