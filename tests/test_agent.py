"""The agent: its skill graph, training order, validation and training run.
Nodes are real remote skills on a local Ray; trainers are recorders."""
import collections
import re

import networkx as nx
import pytest

from kavrel.agent import agent as agent_mod
from kavrel.agent.agent import Agent
from kavrel.agent.scenario.Scenario import Scenario
from kavrel.agent.skill import Skill


@pytest.fixture(autouse=True)
def _remote_skills(ray_local, monkeypatch):
    """Every remote skill a test makes is killed when it ends."""
    made = []
    real_actor = agent_mod.Actor

    def actor(cls, *args):
        node = real_actor(cls, *args)
        made.append(node)
        return node

    monkeypatch.setattr(agent_mod, "Actor", actor)
    yield
    for node in made:
        ray_local.kill(node._actor_handle)


def skill(skill_id, trainable=True, scenarios=()):
    s = Skill(skill_id, {"kind": skill_id}, trainable)
    for sc in scenarios:
        s.add_scenario(sc)
    return s


def taught(skill_id):
    """A skill with a one-scenario curriculum, as training needs."""
    return skill(skill_id, scenarios=[Scenario({"start": 0})])


def ids(batches):
    return [[node.get_id() for node in batch] for batch in batches]


RAY_FORWARDED = re.compile(r"(\x1b\[[0-9;]*m)?\(")


def printed(capsys):
    """What the agent printed, without the lines Ray forwards from its processes
    ("(raylet) ...", "(Skill pid=1) ...", each after a color code)."""
    return [line for line in capsys.readouterr().out.splitlines() if not RAY_FORWARDED.match(line)]


class Log:
    def __init__(self):
        self.lines = []

    def log(self, message, tags=None):
        self.lines.append(message)


@pytest.fixture
def log(monkeypatch):
    recorder = Log()
    monkeypatch.setattr(agent_mod, "logger", recorder)
    return recorder


@pytest.mark.parametrize("config", [None, {}, {"env": {"name": "x"}}])
def test_config_accepts_dict_or_none(config):
    agent = Agent(config)
    assert agent.config is config
    assert isinstance(agent.graph, nx.DiGraph) and agent.graph.number_of_nodes() == 0
    assert agent.skill_training_order == []


@pytest.mark.parametrize("config, name", [([], "list"), (collections.OrderedDict(), "OrderedDict"), ("x", "str")])
def test_config_of_another_type_is_refused(config, name):
    with pytest.raises(TypeError, match=rf"config.*dict.*{name}"):
        Agent(config)


@pytest.mark.parametrize("strategy", ["locl", "Docker", " local", "", None])
def test_unknown_strategy_is_refused_when_the_agent_is_made(strategy):
    from kavrel.ray.simregistry import SimManager

    with pytest.raises(Exception) as info:
        Agent({"env": {"strategy": strategy, "name": "x"}})
    assert type(info.value) is Exception
    assert str(info.value) == f'Unknown strategy: {strategy} (known strategies: "docker", "kubernetes", "local")'
    # The registry's own refusal, word for word.
    with pytest.raises(Exception) as registry:
        SimManager(strategy, {})
    assert str(registry.value) == str(info.value)

    for name in ("local", "docker", "kubernetes"):
        assert Agent({"env": {"strategy": name, "name": "x"}}).config["env"]["strategy"] == name


def test_add_skill_copies_scenarios_in_order():
    first, second = Scenario({"a": 1}), Scenario({"a": [0.0, 1.0]})
    agent = Agent({})
    agent.add_skill(skill("a", scenarios=[first, second]))
    (node,) = agent.graph.nodes
    assert node.get_id() == "a" and node.is_trainable()
    assert node.get_current_scenario() == first


def test_an_id_names_one_skill_of_the_graph():
    agent = Agent({})
    a = skill("a")
    agent.add_skill(a)
    agent.add_skill(skill("b"))
    error = "^The agent already has a skill with the id 'a': every skill of the graph needs its own id$"
    with pytest.raises(ValueError, match=error):
        agent.add_skill(a)
    with pytest.raises(ValueError, match=error):
        agent.add_skillswitch(skill("a"), [a, skill("b")])
    assert [n.get_id() for n in agent.graph.nodes] == ["a", "b"]


def test_selector_child_missing_fails_after_earlier_edges():
    agent = Agent({})
    agent.add_skill(skill("a"))
    with pytest.raises(Exception, match=r"Couldn't find child skill `zz`, did you make sure to add it with agent.add_skill\?"):
        agent.add_skillswitch(skill("s"), [skill("a"), skill("zz")])
    sel = list(agent.graph.nodes)[-1]
    assert [n.get_id() for n in agent.graph.successors(sel)] == ["a"]


@pytest.mark.parametrize("fixed_order, kind", [(1, "FixedOrderSelectorSkill"), ("yes", "FixedOrderSelectorSkill"),
                                               (0, "VariableOrderSelectorSkill"), (None, "VariableOrderSelectorSkill")])
def test_selector_kind_follows_truth_of_fixed_order(monkeypatch, fixed_order, kind):
    made = []
    real_actor = agent_mod.Actor  # the recording wrapper of _remote_skills

    def actor(cls, *args):
        made.append(cls.__name__)
        return real_actor(cls, *args)

    monkeypatch.setattr(agent_mod, "Actor", actor)
    agent = Agent({})
    agent.add_skill(skill("a"))
    agent.add_skillswitch(skill("s"), [skill("a")], fixed_order=fixed_order)
    assert made == ["Skill", kind]


def test_add_edge_resolves_user_skills_to_nodes():
    agent = Agent({})
    a, b = skill("a"), skill("b")
    agent.add_skill(a)
    agent.add_skill(b)
    agent.add_edge(a, b)
    assert agent.graph.number_of_nodes() == 2
    ((parent, child),) = agent.graph.edges
    assert (parent.get_id(), child.get_id()) == ("a", "b")
    with pytest.raises(Exception, match="Could not find skill `nope`"):
        agent.add_edge(a, skill("nope"))


def test_demo_skill_finds_by_id():
    agent = Agent({})
    agent.add_skill(skill("a"))
    assert agent.demo_skill(skill("a")) is None
    with pytest.raises(Exception, match="^Could not find skill `b`$"):
        agent.demo_skill(skill("b"))


def build(edges, untrainable=()):
    """An agent over plain skills named by `edges` ({parent: [children]})."""
    agent = Agent({})
    names = list(dict.fromkeys([n for p, cs in edges.items() for n in (p, *cs)]))
    for name in names:
        agent.add_skill(skill(name, trainable=name not in untrainable))
    nodes = {n.get_id(): n for n in agent.graph.nodes}
    for parent, children in edges.items():
        for child in children:
            agent.graph.add_edge(nodes[parent], nodes[child])
    return agent


@pytest.mark.parametrize(
    "edges, untrainable, order, valid",
    [
        ({"s": ["a", "b"]}, (), [["a", "b"], ["s"]], True),
        ({"a": []}, (), [["a"]], True),
        ({"c": ["b1", "b2"], "b1": ["a1", "a2"], "b2": []}, (), [["b2", "a1", "a2"], ["b1"], ["c"]], True),
        ({"s": ["a", "b"]}, ("a", "b"), [["s"]], True),
        ({"s": ["a", "b"]}, ("s", "a", "b"), [], True),
        ({"s": ["a"]}, (), [["a"], ["s"]], False),  # a single child
        ({"a": [], "b": []}, (), [["a", "b"]], False),  # not connected
        ({"a": ["b", "c"], "b": ["a"]}, (), [["c"]], False),  # a cycle is never placed
    ],
)
def test_training_order_and_validation(log, edges, untrainable, order, valid):
    agent = build(edges, untrainable)
    assert agent.validate_graph() is (not any(True for n in agent.graph.nodes if n.is_trainable()) and valid)
    agent.generate_training_order()
    assert ids(agent.skill_training_order) == order
    assert agent.validate_graph() is valid
    expected, text = [], "skill training order: "
    for batch in order:
        text += "".join(f"{i} " for i in batch) + "|||"
        expected.append(text)
    assert log.lines == expected


def test_empty_graph(log):
    agent = Agent({})
    agent.generate_training_order()
    assert agent.skill_training_order == [] and log.lines == []
    with pytest.raises(nx.NetworkXPointlessConcept):
        agent.validate_graph()


class Trainers:
    def __init__(self, fail_on=None):
        self.calls = []
        self.fail_on = fail_on
        trainers = self

        class Recorder:
            kind = None

            def __init__(self, node, config):
                self.node, self.config = node, config

            def train(self, iters):
                trainers.calls.append((self.kind, self.node.get_id(), iters, self.config))
                if self.node.get_id() == trainers.fail_on:
                    raise RuntimeError("trainer failed")

        self.plain = type("SkillRecorder", (Recorder,), {"kind": "skill"})
        self.selector = type("SelectorRecorder", (Recorder,), {"kind": "selector"})


@pytest.fixture
def trainers(monkeypatch):
    def install(fail_on=None):
        t = Trainers(fail_on)
        monkeypatch.setattr(agent_mod, "SkillTrainer", t.plain)
        monkeypatch.setattr(agent_mod, "SelectorSkillTrainer", t.selector)
        return t

    return install


def test_train_runs_trainers_in_order(trainers, log, capsys):
    t = trainers()
    config = {"env": {"name": "x"}}
    agent = Agent(config)
    a, b = taught("a"), taught("b")
    agent.add_skill(a)
    agent.add_skill(b)
    agent.add_skillswitch(taught("s"), [a, b], fixed_order=True)
    agent.train(train_iters=7)
    assert [c[:3] for c in t.calls] == [("skill", "a", 7), ("skill", "b", 7), ("selector", "s", 7)]
    assert all(c[3] is config for c in t.calls)
    out = printed(capsys)
    assert out == ["Start training!", "Training skill:  a", "Training skill:  b", "Training skill:  s", "Training done!"]
    assert "Training selector skill!" in log.lines
    with pytest.raises(nx.NetworkXError, match="Frozen graph"):
        agent.add_skill(skill("late"))


def test_train_default_iterations_and_untrainable_only(trainers, capsys):
    t = trainers()
    agent = Agent({})
    agent.add_skill(skill("a", trainable=False))
    agent.train()
    assert t.calls == []
    assert printed(capsys) == ["Start training!", "Training done!"]
    t = trainers()
    agent = Agent({})
    agent.add_skill(taught("b"))
    agent.train()
    assert [c[2] for c in t.calls] == [1000]


NOT_CONNECTED = " (join them with add_edge or add_skillswitch)."
ONE_ROOT = ": the graph needs exactly one root skill."

# edges ({parent: [children]}) -> the error train raises, after "Invalid graph declaration!"
INVALID_GRAPHS = {
    "two skills, no edge": ({"a": [], "b": []},
                            " Skill b is not connected to the rest of the graph" + NOT_CONNECTED
                            + " Skills a, b have no parent" + ONE_ROOT),
    "a part apart": ({"s": ["a", "b"], "c": ["d", "e"], "f": []},
                     " Skills c, d, e, f are not connected to the rest of the graph" + NOT_CONNECTED
                     + " Skills s, c, f have no parent" + ONE_ROOT),
    "single children": ({"s": ["a"], "t": ["s", "b"], "b": ["c"]},
                        " A parent skill needs two or more children: s has only a; b has only c."),
    "two roots over one child": ({"s": ["a", "b"], "t": ["a", "b"]}, " Skills s, t have no parent" + ONE_ROOT),
    "a cycle, no root": ({"a": ["b", "c"], "b": ["a", "c"]},
                         " Every skill has a parent" + ONE_ROOT + " Skills in a cycle: a -> b -> a."),
}


@pytest.mark.parametrize("case", INVALID_GRAPHS, ids=list(INVALID_GRAPHS))
def test_invalid_graph_names_its_cause(case, trainers, capsys):
    edges, cause = INVALID_GRAPHS[case]
    t = trainers()
    agent = build(edges)
    with pytest.raises(Exception) as info:
        agent.train(1)
    assert type(info.value) is Exception and str(info.value) == "Invalid graph declaration!" + cause
    assert t.calls == [] and printed(capsys) == ["Start training!"]


@pytest.mark.parametrize("graph, error", [
    # a cycle (under a root, so the graph is otherwise sound) is named by its skills
    ("cycle", r"^Invalid graph declaration! A parent skill needs two or more children: a has only b; b has only a\. "
              r"Skills in a cycle: a -> b -> a\.$"),
    # a skill to train without a curriculum is named before any trainer starts
    ("no scenarios", r"^Skill `b` has no scenarios: add at least one"),
])
def test_train_refuses_before_any_trainer_starts(graph, error, trainers, capsys):
    t = trainers()
    agent = Agent({})
    a, b = taught("a"), (taught("b") if graph == "cycle" else skill("b"))
    agent.add_skill(a)
    agent.add_skill(b)
    agent.add_skillswitch(taught("s"), [a, b])
    if graph == "cycle":
        nodes = {node.get_id(): node for node in agent.graph.nodes}
        agent.add_edge(nodes["a"], nodes["b"])
        agent.add_edge(nodes["b"], nodes["a"])
    with pytest.raises(Exception, match=error):
        agent.train(1)
    assert t.calls == [] and printed(capsys) == ["Start training!"]


def test_train_stops_at_a_failing_trainer(trainers, capsys):
    t = trainers(fail_on="a")
    agent = Agent({})
    a, b = taught("a"), taught("b")
    agent.add_skill(a)
    agent.add_skill(b)
    agent.add_skillswitch(taught("s"), [a, b])
    with pytest.raises(RuntimeError, match="trainer failed"):
        agent.train(2)
    assert [c[1] for c in t.calls] == ["a"]
    assert "Training done!" not in printed(capsys)


def test_end_to_end_with_real_trainers(ray_local, capsys):
    """Two skills and a fixed-order selector over them, trained for real on the
    test simulator: each skill gets its checkpoint, the selector loads its policy."""
    import os

    from simfixtures import SimProcess

    with SimProcess("sims.line:LineSim") as sim:
        config = {"env": {"strategy": "local", "config": {"address": sim.address}, "name": "LineSim-v0"}}
        agent = Agent(config)
        left, right = skill("left", scenarios=[Scenario({"start": 1})]), skill("right", scenarios=[Scenario({"start": 3})])
        agent.add_skill(left)
        agent.add_skill(right)
        agent.add_skillswitch(skill("pick", scenarios=[Scenario({"start": 2})]), [left, right], fixed_order=True)
        agent.train(0)  # build, save and hand over; the trainers' own tests run iterations
    out = printed(capsys)
    assert out[0] == "Start training!" and out[-1] == "Training done!"
    assert [line for line in out if line.startswith("Training skill:")] == [
        "Training skill:  left", "Training skill:  right", "Training skill:  pick"]
    nodes = {node.get_id(): node for node in agent.graph.nodes}
    for skill_id in ("left", "right"):
        checkpoint = nodes[skill_id].get_policy_checkpoint_dir()
        assert os.path.isdir(os.path.join(checkpoint, "policies", "default_policy"))
    # The selector loaded its policy from its checkpoint; its node hands out both, and the policy acts.
    import numpy as np

    selector = nodes["pick"]
    assert os.path.isdir(os.path.join(selector.get_policy_checkpoint_dir(), "policies", "default_policy"))
    action, _, _ = selector.get_policy().compute_single_action(np.array([2.0], np.float32))
    assert action in (0, 1)


def test_a_second_run_continues_the_curriculum(ray_local, small_ppo, capsys):
    """Every iteration converges: each one-iteration run advances the curriculum once."""
    from simfixtures import SimProcess

    with SimProcess("sims.line:LineSim") as sim:
        agent = Agent({"env": {"strategy": "local", "config": {"address": sim.address}, "name": "LineSim-v0"}})
        agent.add_skill(skill("walk", scenarios=[Scenario({"start": cell}, reward_threshold=-100) for cell in (0, 1, 2)]))
        node = next(iter(agent.graph.nodes))
        for expected in (1, 2):
            agent.train(1)
            assert node.get_current_scenario_idx() == expected and not node.is_done_training()
