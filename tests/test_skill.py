"""Skills and selector skills: curriculum, dictionary form, pickling, policy
loading and the fixed-order child mapping, locally and as Ray actors."""
import copy
import pathlib
import pickle

import gymnasium as gym
import numpy as np
import pytest

from kavrel._core import AttributeKeyError
from kavrel.agent.scenario.ChoiceScenario import ChoiceScenario
from kavrel.agent.scenario.FixedScenario import FixedScenario
from kavrel.agent.scenario.RangeScenario import RangeScenario
from kavrel.agent.scenario.Scenario import Scenario
from kavrel.agent.skill import Skill
from kavrel.agent.skill import skill as skill_mod
from kavrel.agent.skill import skillswitch
from kavrel.agent.skill.fixedselector import FixedOrderSelectorSkill
from kavrel.agent.skill.freeselector import VariableOrderSelectorSkill
from kavrel.utils.actor import Actor

KINDS = ["skill", "fixed", "free"]


# A reward function as the simulators receive it: any JSON value.
reward = {"kind": "steady", "per_step": 1.0}


def make(kind, skill_id="walk", trainable=True):
    parent = Skill(skill_id, reward, trainable)
    if kind == "skill":
        return parent
    children = [Skill(c, reward) for c in ("x", "y", "z")]
    cls = FixedOrderSelectorSkill if kind == "fixed" else VariableOrderSelectorSkill
    return cls(parent, children)


def levels(n):
    """n scenarios told apart by a fixed "level" and by their reward threshold."""
    return [Scenario({"level": i}, reward_threshold=10 + i) for i in range(n)]


def level_of(scenario):
    return scenario.state["level"].space


def results(rewards=(5.0, 6.0), **marks):
    """An iteration's results; by default every reward in the window is its own."""
    return {"hist_stats": {"episode_reward": list(rewards)}, "episodes_this_iter": len(rewards), **marks}


class Converged:
    """Stand-in convergence test answering from a script; records its calls."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, threshold, rewards):
        self.calls.append((threshold, rewards))
        return self.answers.pop(0) if self.answers else True


@pytest.fixture
def converged(monkeypatch):
    def install(answers=()):
        fn = Converged(answers)
        monkeypatch.setattr(skill_mod, "reward_history_converged", fn)
        monkeypatch.setattr(skillswitch, "reward_history_converged", fn)
        return fn

    return install


def printed(capsys):
    return capsys.readouterr().out.splitlines()


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("trainable", [True, False])
def test_new_skill(trainable):
    s = Skill("walk", reward, trainable) if not trainable else Skill("walk", reward)
    assert (s.get_id(), s.get_reward_func(), s.is_trainable()) == ("walk", reward, trainable)
    assert (s.get_current_scenario_idx(), s.is_done_training(), s.has_sent_reward()) == (0, False, False)
    assert s.get_policy() is None and s.get_policy_checkpoint_dir() is None
    assert s.scenarios == [] and s.test_scenarios == []


def test_new_selectors():
    parent = Skill("pick", reward, False)
    children = [Skill("x", reward), Skill("y", reward), Skill("z", reward)]
    fixed = FixedOrderSelectorSkill(parent, children)
    assert (fixed.get_id(), fixed.get_reward_func(), fixed.is_trainable()) == ("pick", reward, True)
    assert fixed.get_children_skills() is children
    assert fixed.repeat is True and fixed.action_space == gym.spaces.Discrete(3)
    assert (fixed.current_selection, fixed.current_skill_selection_index) == (0, 0)
    assert (fixed.scenarios, fixed.test_scenarios, fixed.get_current_scenario_idx()) == ([], [], 0)
    assert FixedOrderSelectorSkill(parent, children, False).repeat is False
    # A selector has no policy until it loads one, and reports a missing
    # attribute the ordinary way.
    assert fixed.get_policy() is None and fixed.get_policy_checkpoint_dir() is None
    for name in ("policy", "policy_checkpoint_dir", "compute_single_action", "set_checkout_directory"):
        with pytest.raises(AttributeError) as info:
            getattr(fixed, name)
        assert not isinstance(info.value, KeyError)

    for repeat in (False, True):
        free = VariableOrderSelectorSkill(parent, children, repeat)
        assert free.is_trainable() is True and not hasattr(free, "repeat")
        assert free.policy_mapping_fn(object(), object()) is None

    with pytest.raises(Exception):
        FixedOrderSelectorSkill(parent, [])
    with pytest.raises(TypeError):
        FixedOrderSelectorSkill(parent, iter(children))


def circular():
    loop = []
    loop.append(loop)
    return loop


UNSENDABLE = [
    (lambda state, action: 1.0, "Object of type function is not JSON serializable"),
    (reward.get, "Object of type builtin_function_or_method is not JSON serializable"),
    ({"goal", "speed"}, "Object of type set is not JSON serializable"),
    ({"weights": np.float32(0.5)}, "Object of type float32 is not JSON serializable"),
    ({("x", "y"): 1}, "keys must be str, int, float, bool or None, not tuple"),
    (circular(), "Circular reference detected"),
]


@pytest.mark.parametrize("value, why", UNSENDABLE)
@pytest.mark.parametrize("kind", KINDS)
def test_reward_func_the_simulators_cannot_receive_is_refused_where_given(kind, value, why):
    """The reward function goes to the simulators as JSON: a skill refuses one
    that the encoder cannot write when it is made, not in training."""
    expected = f"Skill `walk` has a reward function that cannot be sent to its simulators as JSON: {why}"
    if kind == "skill":
        with pytest.raises(TypeError) as info:
            Skill("walk", value)
    else:
        parent = Skill("walk", reward)
        parent.reward_func = value  # changed after the skill was made
        cls = FixedOrderSelectorSkill if kind == "fixed" else VariableOrderSelectorSkill
        with pytest.raises(TypeError) as info:
            cls(parent, [Skill("x", reward), Skill("y", reward)])
    assert str(info.value).startswith(expected)
    assert isinstance(info.value.__cause__, (TypeError, ValueError))

    # from_dict sets the id, then refuses the reward function and keeps the old one.
    s = make(kind, "run")
    with pytest.raises(TypeError, match="^Skill `walk` has a reward function"):
        s.from_dict({"id": "walk", "reward_func": value, "scenario": {}})
    assert s.get_reward_func() is reward and s.get_id() == "walk"


@pytest.mark.parametrize("value", [None, True, 3, -0.5, "reach the goal", [1, "a", None],
                                   {"goal": [0, 1], "weights": {"speed": 0.5}, "7": None}])
def test_reward_func_any_json_value(value):
    assert Skill("walk", value).get_reward_func() is value
    assert make("fixed").from_dict({"id": "w", "reward_func": value, "scenario": {}}) is None


# ---------------------------------------------------------------- curriculum

# answers of the convergence test -> after each call: (index, done, moved to)
CURRICULA = {
    "three, always converged": (3, [True] * 4, [(1, False, 1), (2, False, 2), (2, True, 3), (2, True, None)]),
    "never converged": (3, [False] * 2, [(0, False, None), (0, False, None)]),
    "mixed": (2, [False, True, False, True, True], [(0, False, None), (1, False, 1), (1, False, None), (1, True, 2), (1, True, None)]),
    "one scenario": (1, [True, True], [(0, True, 1), (0, True, None)]),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", CURRICULA, ids=list(CURRICULA))
def test_curriculum_steps(kind, case, converged, capsys):
    n, answers, expected = CURRICULA[case]
    conv = converged(answers)
    s = make(kind)
    scenarios = levels(n)
    for sc in scenarios:
        s.add_scenario(sc)
    rewards, evidence, stale = [5.0, 7.5], [], 0
    for i, (idx, done, moved) in enumerate(expected):
        threshold = 10 + s.get_current_scenario_idx()
        got = s.handle_curriculum(results(rewards))
        assert got is scenarios[idx] and s.get_current_scenario() is got
        assert (s.get_current_scenario_idx(), s.is_done_training()) == (idx, done)
        # Judged on the episodes begun since the scenario was set: after a
        # move, the first to end is the one the environment had in progress.
        evidence += rewards[stale:]
        assert conv.calls[i][0] == threshold and conv.calls[i][1] == evidence
        evidence, stale = ([], 1) if moved is not None else (evidence, 0)
        lines = ["[5.0, 7.5]"]
        if moved is not None and kind == "skill":
            lines += [f"Moving to next scenario! {moved} out of  {n}", f"{moved} {n}"]
        assert printed(capsys) == lines
    assert len(conv.calls) == len(expected)


@pytest.mark.parametrize("kind", KINDS)
def test_curriculum_errors(kind, converged, capsys):
    conv = converged()
    s = make(kind)
    with pytest.raises(IndexError):
        s.handle_curriculum(results([1.0]))
    assert printed(capsys) == ["[1.0]"] and conv.calls == []

    s.add_scenario(levels(1)[0])
    for bad in ({}, {"hist_stats": {}}, {"episode_reward": [1.0]}, {"hist_stats": {"episode_reward": [1.0]}}):
        with pytest.raises(KeyError):
            s.handle_curriculum(bad)
    assert printed(capsys) == [] and conv.calls == []
    assert (s.get_current_scenario_idx(), s.is_done_training()) == (0, False)


# where the count stands -> results of one iteration
def counted(where, window, own):
    if where == "top":
        return {"hist_stats": {"episode_reward": window}, "episodes_this_iter": own}
    return {"hist_stats": {"episode_reward": window}, where: {"episodes_this_iter": own}}


# window of the last episodes, how many are this iteration's -> what the scenario is judged on
EVIDENCE = {
    "the whole window": ([1.0, 2.0], 2, [1.0, 2.0]),
    "its last entries": ([10.0] * 97 + [0.0], 1, [0.0]),
    "none of its own": ([10.0] * 100, 0, None),
    "more than the window holds": ([3.0], 5, [3.0]),
}


@pytest.mark.parametrize("where", ["top", "env_runners", "sampler_results"])
@pytest.mark.parametrize("case", EVIDENCE, ids=list(EVIDENCE))
def test_scenario_is_judged_on_the_iterations_own_episodes(where, case, converged, capsys):
    window, own, judged = EVIDENCE[case]
    conv = converged([False])
    s = make("skill")
    s.add_scenario(levels(1)[0])
    s.handle_curriculum(counted(where, window, own))
    # An iteration without episodes of its own does not converge: nothing is asked.
    assert conv.calls == ([] if judged is None else [(10, judged)])
    assert printed(capsys) == [str(window)]


@pytest.mark.parametrize("kind", KINDS)
def test_evidence_is_the_current_scenarios_since_it_was_set(kind, capsys):
    """The real convergence test over iterations (each call one iteration of one environment)."""
    s = make(kind)
    for _ in range(3):
        s.add_scenario(Scenario({"level": 0}, reward_threshold=5))
    s.handle_curriculum(counted("top", [10.0] * 100, 100))
    assert s.get_current_scenario_idx() == 1
    # The episode in progress at the move ends next and pays as the first
    # scenario did, while RLlib's window still holds its tens: not evidence.
    s.handle_curriculum(counted("top", [10.0] * 100, 1))
    assert s.get_current_scenario_idx() == 1
    for zeros in range(1, 4):  # one zero of its own per iteration
        s.handle_curriculum(counted("top", [10.0] * (100 - zeros) + [0.0] * zeros, 1))
        assert s.get_current_scenario_idx() == 1
    # Evidence gathers over its iterations: 0, 0, 0 and 10, 10, 10, 10 reach 5.
    s.handle_curriculum(counted("top", [0.0] * 96 + [10.0] * 4, 4))
    assert s.get_current_scenario_idx() == 2
    # It keeps the latest 100 episodes: zeros (all but the one in progress at the move), then 100 tens pass.
    s.handle_curriculum(counted("top", [0.0] * 150, 150))
    s.handle_curriculum(counted("top", [10.0] * 100, 100))
    assert s.is_done_training()
    # A new run's policy starts over: its one ten passes where 3 zeros and a ten would not.
    s = make(kind)
    s.add_scenario(Scenario({"level": 0}, reward_threshold=5))
    s.handle_curriculum(counted("top", [0.0] * 3, 3))
    s.reset_iteration_mark()
    s.handle_curriculum(counted("top", [10.0], 1))
    assert s.is_done_training()


@pytest.mark.parametrize("kind", KINDS)
def test_move_past_the_end(kind, capsys):
    empty = make(kind)
    empty.move_to_next_scenario()
    assert (empty.get_current_scenario_idx(), empty.is_done_training()) == (0, True)
    assert printed(capsys) == (["Moving to next scenario! 1 out of  0", "1 0"] if kind == "skill" else [])

    s = make(kind)
    for sc in levels(3):
        s.add_scenario(sc)
    for _ in range(3):
        s.move_to_next_scenario()
    capsys.readouterr()
    s.move_to_next_scenario()  # already finished: same fall back
    assert (s.get_current_scenario_idx(), s.is_done_training()) == (2, True)
    assert printed(capsys) == (["Moving to next scenario! 3 out of  3", "3 3"] if kind == "skill" else [])


MARKS = ["num_env_steps_sampled_lifetime", "timesteps_total", "training_iteration"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mark", MARKS)
def test_one_advance_per_iteration(kind, mark, converged, capsys):
    """RLlib calls the task function once per environment with the same
    results: three environments, one converged iteration, one move."""
    conv = converged()
    s = make(kind)
    scenarios = levels(3)
    for sc in scenarios:
        s.add_scenario(sc)
    rewards = [5.0, 6.0, 7.0, 8.0]
    handed = [[s.handle_curriculum(results(rewards, **{mark: it})) for _env in range(3)] for it in (40, 80)]
    assert handed == [[scenarios[1]] * 3, [scenarios[2]] * 3]
    assert (s.get_current_scenario_idx(), s.is_done_training()) == (2, False)
    # After the move the first episode of each of the three environments is the earlier scenario's.
    assert [call[1] for call in conv.calls] == [rewards, [8.0]]
    lines = printed(capsys)
    assert lines.count(str(rewards)) == 6 and sum(line.startswith("Moving") for line in lines) == (2 if kind == "skill" else 0)

    # A failed step is no decision: the next call of that iteration decides.
    s = make(kind)
    with pytest.raises(IndexError):
        s.handle_curriculum(results(**{mark: 120}))
    s.add_scenario(scenarios[0])
    s.add_scenario(scenarios[1])
    assert s.handle_curriculum(results(**{mark: 120})) is scenarios[1]

    # A new algorithm counts from zero again: once the mark is reset, its
    # first iteration decides even when its count equals the old run's.
    assert s.reset_iteration_mark() is None
    assert s.handle_curriculum(results(**{mark: 120})) is scenarios[1] and s.is_done_training()


@pytest.mark.parametrize("kind", KINDS)
def test_test_scenarios_and_flags(kind, monkeypatch):
    s = make(kind)
    a, b = Scenario({"a": 1}), Scenario({"b": 2})
    drawn = []
    for sc in (a, b):
        s.add_scenario(sc)
        monkeypatch.setattr(type(sc), "sample", lambda self: drawn.append(self) or {"from": self})
    s.add_scenario(a)  # the same scenario twice counts twice
    assert s.test_scenarios == []
    s.create_test_scenarios()
    assert drawn == [a] * 5 + [b] * 5 + [a] * 5
    assert [t["from"] for t in s.test_scenarios] == drawn
    s.create_test_scenarios()
    assert len(s.test_scenarios) == 30

    marker = object()
    assert s.set_sent_reward_func(marker) is None and s.has_sent_reward() is marker


# ---------------------------------------------------------------- dictionary form


def two_scenarios():
    return [
        Scenario({"speed": [0, 10], "lane": [3]}, noise=0.3, reward_threshold=50),
        Scenario({"road": "wet", "slope": [1, 2]}),
    ]


@pytest.mark.parametrize("kind", KINDS)
def test_to_dict(kind):
    s = make(kind, trainable=False)
    for sc in two_scenarios():
        s.add_scenario(sc)
    form = s.to_dict()
    assert list(form) == ["id", "reward_func", "scenario", "trainable"]
    assert form["id"] == "walk" and form["reward_func"] is reward
    assert form["trainable"] is (kind != "skill")
    assert form["scenario"] == {
        0: {"speed": {"low": 0.0, "high": 10.0, "noise": 0.0, "shape": 1}, "lane": {"options": 3}},
        1: {"road": {"constant": "wet"}, "slope": {"low": 1.0, "high": 2.0, "noise": 0.0, "shape": 1}},
    }
    assert list(form["scenario"][0]) == ["speed", "lane"]
    again = s.to_dict()
    assert again == form and again is not form and again["scenario"] is not form["scenario"]
    assert make(kind).to_dict()["scenario"] == {}


@pytest.mark.parametrize("kind", KINDS)
def test_from_dict_appends_scenarios(kind):
    source = make(kind, "run")
    originals = two_scenarios()
    for sc in originals:
        source.add_scenario(sc)
    form = source.to_dict()

    target = make(kind, "walk", trainable=False)
    kept = Scenario({"k": 1})
    target.add_scenario(kept)
    target.move_to_next_scenario()  # finished: cursor 0, done
    assert target.from_dict(form) is None
    assert target.get_id() == "run" and target.get_reward_func() is reward
    assert target.scenarios[0] is kept and len(target.scenarios) == 3
    assert (target.get_current_scenario_idx(), target.is_done_training()) == (0, True)
    assert target.is_trainable() == (kind != "skill")
    rebuilt = target.scenarios[1:]
    for got, want in zip(rebuilt, originals):
        assert got == want and want == got
        assert [type(e) for e in got.state.values()] == [type(e) for e in want.state.values()]
        assert (got.noise, got.get_reward_threshold()) == (0.0, 1)
    assert isinstance(rebuilt[0].state["speed"], RangeScenario)
    assert isinstance(rebuilt[0].state["lane"], ChoiceScenario) and rebuilt[0].state["lane"].options == 3
    assert isinstance(rebuilt[1].state["road"], FixedScenario) and rebuilt[1].state["road"].space == "wet"
    assert target.to_dict()["scenario"][1] == form["scenario"][0]


@pytest.mark.parametrize("kind", KINDS)
def test_from_dict_edges(kind):
    s = make(kind)
    s.add_scenario(Scenario({"k": 1}))
    s.from_dict({"id": "new", "reward_func": None, "scenario": {}, "trainable": False})
    assert (s.get_id(), s.get_reward_func(), len(s.scenarios)) == ("new", None, 1)

    with pytest.raises(ValueError, match="Unknown scenario entry form"):
        s.from_dict({"id": "x", "reward_func": None, "scenario": {0: {"ok": {"options": 2}}, 1: {"bad": {"what": 1}}}})
    assert len(s.scenarios) == 1 and s.get_id() == "x"
    with pytest.raises(KeyError):
        s.from_dict({"id": "y", "reward_func": None})
    assert s.get_id() == "y"


@pytest.mark.parametrize("kind", KINDS)
def test_from_dict_builds_with_the_modules_scenario_classes(kind, monkeypatch):
    module = skill_mod if kind == "skill" else skillswitch
    made = {}
    for base in (Scenario, RangeScenario, ChoiceScenario, FixedScenario):
        made[base.__name__] = type(base.__name__, (base,), {})
        monkeypatch.setattr(module, base.__name__, made[base.__name__])
    s = make(kind)
    s.from_dict({"id": "x", "reward_func": None,
                 "scenario": {0: {"a": {"low": 0.0, "high": 1.0}, "b": {"options": 2}, "c": {"constant": "k"}}}})
    (scenario,) = s.scenarios
    assert type(scenario) is made["Scenario"]
    assert [type(e) for e in scenario.state.values()] == [made[n] for n in ("RangeScenario", "ChoiceScenario",
                                                                             "FixedScenario")]


# ---------------------------------------------------------------- object protocol


def test_missing_attribute_is_key_and_attribute_error():
    s = Skill("walk", reward)
    with pytest.raises(AttributeKeyError) as info:
        s.nothing_here
    assert isinstance(info.value, KeyError) and isinstance(info.value, AttributeError)
    assert info.value.args == ("nothing_here",)
    assert not hasattr(s, "nothing_here") and getattr(s, "nothing_here", 7) == 7
    assert copy.deepcopy(s).get_id() == "walk" and copy.copy(s).get_id() == "walk"


@pytest.mark.parametrize("kind", KINDS)
def test_pickle_keeps_state(kind, converged, capsys):
    converged()
    s = make(kind)
    for sc in levels(3):
        s.add_scenario(sc)
    s.handle_curriculum(results(timesteps_total=1))
    s.set_sent_reward_func(True)
    copy_ = pickle.loads(pickle.dumps(s))
    assert type(copy_) is type(s)
    assert vars(copy_).keys() == vars(s).keys()
    assert (copy_.get_current_scenario_idx(), copy_.is_done_training(), copy_.has_sent_reward()) == (1, False, True)
    assert [level_of(sc) for sc in copy_.scenarios] == [0, 1, 2]
    # the remembered iteration travels too
    copy_.handle_curriculum(results(timesteps_total=1))
    assert copy_.get_current_scenario_idx() == 1


def test_skill_state_hooks():
    s = Skill("walk", reward)
    assert s.__getstate__() is s.__dict__
    s.__setstate__({"id": "run", "extra": 1})
    assert (s.get_id(), s.extra, s.get_reward_func()) == ("run", 1, reward)


# ---------------------------------------------------------------- fixed-order mapping


class FakePolicy:
    def __init__(self, answers, wrap=True):
        self.answers = list(answers)
        self.wrap = wrap
        self.seen = []

    def compute_single_action(self, obs):
        self.seen.append(obs)
        k = self.answers.pop(0)
        return (k, [], {}) if self.wrap else k


class FakeWorker:
    """worker.env.to_base_env().poll()[0][0][0] is the observation."""

    def __init__(self, obs):
        self.obs = obs
        self.env = self

    def to_base_env(self):
        return self

    def poll(self):
        return ({0: {0: self.obs}}, {}, {}, {}, {}, {})


class FakeEpisode:
    def __init__(self, policies):
        self.policy_map = type("PolicyMap", (), {"cache": policies})()


def selector(n, repeat):
    parent = Skill("pick", reward)
    return FixedOrderSelectorSkill(parent, [Skill(f"c{i}", reward) for i in range(n)], repeat)


DECISIONS = {
    # children, repeat, answers, ids returned (by index, None), selection after each
    "repeat": (3, True, [0, 1, 1, 2, 1], [0, 1, 1, 2, 1], [0, 1, 1, 0, 1]),
    "no repeat never returns the last": (3, False, [0, 1, 2, 2], [0, 1, None, None], [0, 1, 1, 1]),
    "skip ahead keeps the selection": (4, True, [2, 1, 2, 0], [2, 1, 2, 0], [0, 1, 2, 2]),
    "last child right after the current one": (2, False, [0, 1], [0, None], [0, 0]),
    "one child": (1, False, [0, 0], [0, 0], [0, 0]),
    "numpy answers": (3, True, [np.int64(1), np.int32(2)], [1, 2], [1, 0]),
}


@pytest.mark.parametrize("wrap", [True, False], ids=["tuple", "bare"])
@pytest.mark.parametrize("case", DECISIONS, ids=list(DECISIONS))
def test_fixed_order_decisions(case, wrap):
    n, repeat, answers, ids, selections = DECISIONS[case]
    sel = selector(n, repeat)
    policy = FakePolicy(answers, wrap)
    episode, worker = FakeEpisode({"pick": policy}), FakeWorker(np.ones(2))
    for want_id, want_sel in zip(ids, selections):
        got = sel.policy_mapping_fn(episode, worker)
        assert got == (None if want_id is None else f"c{want_id}")
        assert sel.current_selection == want_sel
    assert all(obs is worker.obs for obs in policy.seen)


@pytest.mark.parametrize("answer, error", [(3, IndexError), (-1, IndexError), (2**70, IndexError), ("1", TypeError), (1.0, TypeError)])
def test_fixed_order_refuses_bad_choices(answer, error):
    sel = selector(3, True)
    sel.policy_mapping_fn(FakeEpisode({"pick": FakePolicy([1])}), FakeWorker(0))
    with pytest.raises(error, match="pick"):
        sel.policy_mapping_fn(FakeEpisode({"pick": FakePolicy([answer])}), FakeWorker(0))
    assert sel.current_selection == 1
    with pytest.raises(KeyError):
        sel.policy_mapping_fn(FakeEpisode({}), FakeWorker(0))


# ---------------------------------------------------------------- real RLlib


class Corridor(gym.Env):
    """Five steps of reward 1 per episode; three actions. Its task is what the
    curriculum hands it."""

    def __init__(self, config=None):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(3)
        self.t = 0
        self.task = None
        self.tasks = []

    def reset(self, *, seed=None, options=None):
        self.t = 0
        return np.zeros(2, np.float32), {}

    def step(self, action):
        self.t += 1
        return np.zeros(2, np.float32), 1.0, self.t >= 5, False, {}

    def get_task(self):
        return self.task

    def set_task(self, task):
        self.task = task
        self.tasks.append(task)


def ppo(task_fn=None):
    from ray.rllib.algorithms.ppo import PPOConfig

    env = {"env_task_fn": task_fn} if task_fn else {}
    return (
        PPOConfig()
        .environment(Corridor, **env)
        .framework("torch")
        .rollouts(num_rollout_workers=0, num_envs_per_worker=2)
        .training(train_batch_size=40, sgd_minibatch_size=20, num_sgd_iter=1, model={"fcnet_hiddens": [8]})
        .build()
    )


@pytest.fixture(scope="module")
def checkpoint(ray_local, tmp_path_factory):
    algo = ppo()
    algo.train()
    path = algo.save(str(tmp_path_factory.mktemp("ckpt"))).checkpoint.path
    algo.stop()
    return path


def test_training_moves_once_per_iteration(ray_local):
    """Two environments, a converging reward every iteration: the remote skill
    moves once per iteration and both environments get the same scenario."""
    node = Actor(Skill, "walk", reward, True)
    for sc in levels(3):
        sc.reward_threshold = 1.0
        node.add_scenario(sc)
    seen = []

    def task_fn(train_results, env, env_ctx):
        seen.append(sorted(train_results))
        return node.handle_curriculum(train_results)

    algo = ppo(task_fn)
    try:
        for _ in range(2):
            algo.train()
        envs = algo.workers.local_worker().async_env.get_sub_environments()
    finally:
        algo.stop()
    assert len(seen) == 4
    assert all("num_env_steps_sampled_lifetime" in keys and "training_iteration" not in keys for keys in seen)
    assert (node.get_current_scenario_idx(), node.is_done_training()) == (2, False)
    assert [[level_of(t) for t in env.tasks] for env in envs] == [[1, 2], [1, 2]]


@pytest.mark.parametrize("kind", KINDS)
def test_load_model_from_checkpoint(kind, checkpoint):
    from ray.rllib.policy.policy import Policy

    s = make(kind)
    assert s.load_model(checkpoint) is None
    assert s.policy_checkpoint_dir == checkpoint and isinstance(s.policy, Policy)
    assert s.get_policy() is s.policy and s.get_policy_checkpoint_dir() == checkpoint
    # A loaded policy travels by its state, so a remote node can hand it out.
    copied = pickle.loads(pickle.dumps(s)).get_policy()
    assert copied is not s.policy and copied.compute_single_action(np.zeros(2, np.float32))[0] in range(3)
    if kind == "skill":
        action, state_out, extra = s.compute_single_action(np.zeros(2, np.float32))
        assert action in range(3) and state_out == [] and "action_logp" in extra
    # a separator at the end doubles in the path, which RLlib still reads; a
    # pathlib.Path (with or without one) reads the same directory
    for directory in (checkpoint + "/", pathlib.Path(checkpoint), pathlib.Path(checkpoint + "/")):
        s.policy = None
        s.load_model(directory)
        assert s.policy_checkpoint_dir == directory and isinstance(s.policy, Policy)


@pytest.mark.parametrize("kind", KINDS)
def test_load_model_path_and_failures(kind, checkpoint, monkeypatch, tmp_path):
    module = skill_mod if kind == "skill" else skillswitch
    asked = []
    monkeypatch.setattr(module, "Policy", type("P", (), {"from_checkpoint": staticmethod(lambda p: asked.append(p) or "pol")}))
    s = make(kind)
    for directory in ("/d", "/e/", pathlib.Path("/f"), pathlib.PurePosixPath("/g/")):
        s.load_model(directory)
        assert s.policy_checkpoint_dir is directory
    assert asked == ["/d/policies/default_policy/", "/e//policies/default_policy/",
                     "/f/policies/default_policy/", "/g/policies/default_policy/"] and s.policy == "pol"
    monkeypatch.undo()

    s = make(kind)
    before = getattr(s, "policy", "absent")
    for directory in (str(tmp_path), tmp_path):
        with pytest.raises(Exception):
            s.load_model(directory)
        assert s.policy_checkpoint_dir is directory and getattr(s, "policy", "absent") == before
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
        s.load_model(5)
    assert s.policy_checkpoint_dir == 5


def test_set_checkout_directory():
    s = Skill("walk", reward)
    assert s.set_checkout_directory("/ckpt") is None
    assert s.get_policy_checkpoint_dir() == "/ckpt" and s.get_policy() is None
    with pytest.raises(AttributeError):
        s.compute_single_action(np.zeros(2))


def test_mapping_with_a_trained_policy(checkpoint):
    from ray.rllib.policy.policy import Policy

    policy = Policy.from_checkpoint(checkpoint + "/policies/default_policy/")
    episode, worker = FakeEpisode({"pick": policy}), FakeWorker(np.zeros(2, np.float32))
    for repeat in (True, False):
        sel = selector(3, repeat)
        for _ in range(20):
            got = sel.policy_mapping_fn(episode, worker)
            assert got in ({"c0", "c1", "c2"} if repeat else {"c0", "c1", None})
            assert sel.current_selection in (0, 1)


# ---------------------------------------------------------------- remote skills


def test_remote_skill(ray_local):
    node = Actor(Skill, "walk", reward, False)
    assert (node.get_id(), node.is_trainable(), node.get_reward_func()) == ("walk", False, reward)
    with pytest.raises(IndexError):
        node.handle_curriculum(results([3.0]))
    with pytest.raises(KeyError):
        node.handle_curriculum({})
    originals = levels(2)
    for sc in originals:
        sc.reward_threshold = 1.0
        node.add_scenario(sc)

    assert node.has_sent_reward() is False
    node.set_sent_reward_func(True)
    assert node.has_sent_reward() is True

    low = node.handle_curriculum(results([0.0, 0.0], timesteps_total=1))
    assert level_of(low) == 0 and node.get_current_scenario_idx() == 0
    step = node.handle_curriculum(results([5.0, 5.0], timesteps_total=2))
    assert level_of(step) == 1 and step is not originals[1] and step == originals[1]
    assert node.is_done_training() is False
    node.handle_curriculum(results([5.0, 5.0], timesteps_total=3))
    assert (node.is_done_training(), node.get_current_scenario_idx()) == (True, 1)

    node.set_checkout_directory("/ckpt")
    assert node.get_policy_checkpoint_dir() == "/ckpt"
    assert node.to_dict()["scenario"] == {0: {"level": {"constant": 0}}, 1: {"level": {"constant": 1}}}


@pytest.mark.parametrize("cls", [FixedOrderSelectorSkill, VariableOrderSelectorSkill])
def test_remote_selector(cls, ray_local, checkpoint):
    parent = Skill("pick", reward, False)
    parent.add_scenario(Scenario({"level": 0}, reward_threshold=1.0))
    children = [Skill("x", reward), Skill("y", reward)]
    node = Actor(cls, parent, children, False)
    assert (node.get_id(), node.is_trainable(), node.get_reward_func()) == ("pick", True, reward)
    assert [c.get_id() for c in node.get_children_skills()] == ["x", "y"]
    assert node.to_dict()["scenario"] == {}  # the parent's scenarios are not taken over
    node.add_scenario(parent.scenarios[0])
    assert level_of(node.handle_curriculum(results([5.0]))) == 0
    assert node.is_done_training() is True
    node.load_model(checkpoint)
    with pytest.raises(Exception):
        node.load_model("/nowhere")
    assert node.get_id() == "pick"  # still usable after an error
