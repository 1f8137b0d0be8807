"""Training on Ray: the simulator environment, the environment manager, the
training callbacks, the skill and selector trainers, and the clean-up on
interrupt and crash.

The environment runs against a served test simulator (in this process, or the
entry program in a subprocess); trainers run real PPO on a local Ray with the
attached ("local") strategy, so every environment of a run drives the one
simulator process at the configured address."""

import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import types

import grpc
import gymnasium as gym
import numpy as np
import pytest
import ray
from ray.rllib.algorithms.callbacks import DefaultCallbacks
from ray.rllib.env.apis.task_settable_env import TaskSettableEnv
from ray.rllib.policy.policy import PolicySpec

from fakes import DockerEngine, container_env
from kavrel.agent.scenario.FixedScenario import FixedScenario
from kavrel.agent.scenario.Scenario import Scenario
from kavrel.agent.skill.freeselector import VariableOrderSelectorSkill
from kavrel.agent.skill.skill import Skill
from kavrel.proto.kavrel.v1 import main_pb2
from kavrel.ray import coach, ending, envhub, selectorcoach, simenv
from kavrel.ray.coach import SkillTrainer
from kavrel.ray.envhub import EnvManager
from kavrel.ray.selectorcoach import SelectorSkillTrainer
from kavrel.ray.simenv import EnvKavrel
from kavrel.ray.simenv_selector import EnvKavrelSelector
from kavrel.ray.simregistry import SimManager
from kavrel.ray.trainhooks import EvaluationTaskCallbacks, KavrelCallbacks
from kavrel.utils.actor import Actor
from simfixtures import ServedSim, SimProcess, default_signals

TESTS = os.path.dirname(os.path.abspath(__file__))
ENV_ID = "LineSim-v0"


# ---------------------------------------------------------------- helpers


def log_lines(text, module):
    """Messages of one module's log lines ("<date> <time> <module> [tag] message")."""
    out = []
    for line in text.splitlines():
        parts = line.split(" ", 3)
        if len(parts) == 4 and parts[2] == module:
            out.append(parts[3])
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeRegistry:
    """The registry as an environment sees it. `attempts` are the answers
    (address, port open, gRPC ready) of successive readiness attempts, the last
    one repeating; every call is recorded."""

    def __init__(self, *attempts):
        self.attempts = list(attempts)
        self.calls = []

    def sim_get_address(self, sim_id):
        self.calls.append(("sim_get_address", sim_id))
        return self.attempts[0][0]

    def sim_is_port_opened(self, sim_id):
        self.calls.append(("sim_is_port_opened", sim_id))
        return self.attempts[0][1]

    def sim_is_grpc_available(self, sim_id):
        self.calls.append(("sim_is_grpc_available", sim_id))
        answer = self.attempts[0][2]
        if len(self.attempts) > 1:
            self.attempts.pop(0)
        return answer

    def sim_stop(self, sim_id):
        self.calls.append(("sim_stop", sim_id))

    def sim_get_exit_report(self, sim_id):
        return None  # still running


@pytest.fixture
def pauses(monkeypatch):
    """The readiness wait's pauses, recorded instead of slept, on a clock that
    only they advance."""
    slept = []
    clock = [1000.0]

    def sleep(seconds):
        slept.append(seconds)
        clock[0] += seconds

    monkeypatch.setattr(simenv, "time", types.SimpleNamespace(sleep=sleep, monotonic=lambda: clock[0]))
    return slept


def run_task_hook(trainer, results, env):
    """What RLlib does with the task function for one environment after an iteration."""
    new_task = trainer.curriculum_fn_callback(results, env, None)
    cur_task = env.get_task()
    if cur_task != new_task:
        env.set_task(new_task)
    return new_task


def line_skill(skill_id, *thresholds):
    """A skill node whose curriculum starts the walk at cells 0, 2, ... with these reward thresholds."""
    skill = Actor(Skill, skill_id, {"skill": skill_id, "goal": 1.0}, True)
    for pos, threshold in enumerate(thresholds):
        skill.add_scenario(Scenario({"start": FixedScenario(2 * pos)}, 0.0, threshold))
    return skill


def records(proc, kind, since=0):
    """What the recording simulator announced of one kind: [call, detail] pairs."""
    return [line.split(" ", 2)[1:] for line in list(proc.stdout_lines)[since:]
            if line.startswith("record ") and line.split(" ")[1] == kind]


def wait_until(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("still not " + what)
        time.sleep(0.2)


# ---------------------------------------------------------------- environment


def test_environment_connects_and_drives_its_simulator(served_sim, pauses, capsys):
    registry = FakeRegistry((served_sim.address, True, True))
    config = {"id": ENV_ID, "note": "kept"}
    env = EnvKavrelSelector(registry, "sim-0000000001", config)

    assert isinstance(env, EnvKavrel) and isinstance(env, TaskSettableEnv)
    assert pauses == []
    err = capsys.readouterr().err
    assert log_lines(err, "kavrel.ray.simenv") == [
        "[sim-0000000001] Awaiting Simulator to be ready (timeout: 300s)",
        f"[sim-0000000001] Awaiting Simulator (0s/300s) - (address: {served_sim.address}, port: True, grpc: True)",
        "[sim-0000000001] Getting Simulator address",
        "Creating a Simulator Ray Environment (image: {'id': 'LineSim-v0', 'note': 'kept'})",
        f"Creating a Client Interface on address {served_sim.address}",
    ]
    assert [name for name, _ in served_sim.sim.calls] == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo"]
    assert served_sim.sim.calls[0] == ("Make", ENV_ID)
    assert env.env_config is config and env.sim_address == served_sim.address and env.max_steps == 200
    assert env.observation_space == gym.spaces.Box(0.0, 4.0, (1,), "float32")
    assert env.action_space == gym.spaces.Discrete(2)
    assert env.spec.id == ENV_ID and env.spec["max_episode_steps"] == 20
    assert env.observation_space_info() is env.observation_space and env.action_space_info() is env.action_space

    obs, info = env.reset()
    assert obs.tolist() == [0.0] and info == {"start": 0}
    obs, info = env.reset(seed=3, options={"x": 1})
    assert obs.tolist() == [0.0]
    with pytest.raises(TypeError):
        env.reset(3)
    obs, reward, terminated, truncated, info = env.step(1)
    assert obs.tolist() == [1.0] and reward == pytest.approx(-0.01) and (terminated, truncated) == (False, False)
    assert info == {"steps": 1}
    assert isinstance(env.get_task(), main_pb2.GetScenarioResponse)

    env.close()
    assert served_sim.sim.closed and registry.calls[-1] == ("sim_stop", "sim-0000000001")
    assert log_lines(capsys.readouterr().err, "kavrel.ray.simenv") == ["Closing the Client Interface",
                                                                       "Closing the Simulator"]


@pytest.mark.parametrize("ending", ["raises", "gone"])
def test_environment_close_stops_its_simulator_whatever_close_does(served_sim, pauses, monkeypatch, capsys, ending):
    """A simulator whose Close raises is still stopped, then the error is
    raised; one that no longer answers (gone, as after a Ctrl-C that reached
    it too) has nothing to close: no error."""
    registry = FakeRegistry((served_sim.address, True, True))
    env = EnvKavrel(registry, "sim-0000000009", {"id": ENV_ID})
    capsys.readouterr()
    if ending == "raises":
        async def refuse():
            raise RuntimeError("cannot close")
        monkeypatch.setattr(served_sim.sim, "Close", refuse)
        with pytest.raises(grpc.RpcError) as caught:
            env.close()
        assert caught.value.code() == grpc.StatusCode.UNKNOWN and caught.value.kavrel_call == "Close"
    else:
        served_sim.run(served_sim.server.stop(None))
        env.close()
    assert registry.calls[-1] == ("sim_stop", "sim-0000000009")
    lines = log_lines(capsys.readouterr().err, "kavrel.ray.simenv")
    assert lines[-1] == "Closing the Simulator"
    assert ("[sim-0000000009] The simulator no longer answers: nothing to close" in lines) == (ending == "gone")


@pytest.mark.parametrize("fault, call_timeout, status", [
    ("raise:1", None, "UNKNOWN"),  # the simulator raises in its second Step
    ("freeze:1", 1.0, "DEADLINE_EXCEEDED"),  # it never answers: the deadline ends the call
    ("frame:1", None, "RESOURCE_EXHAUSTED"),  # its answer is over the trainer's message limit
])
def test_failed_call_names_the_simulator_and_the_call(fault, call_timeout, status, monkeypatch, pauses):
    import cloudpickle
    from sims.faulty import FaultySim

    monkeypatch.setenv("KAVREL_TEST_FAULT", fault)
    monkeypatch.setenv("KAVREL_MAX_MESSAGE_MB", "4")
    with ServedSim(FaultySim) as served:
        env = EnvKavrel(FakeRegistry((served.address, True, True)), "sim-00000000aa", {"id": ENV_ID},
                        call_timeout=call_timeout)
        env.reset()
        env.step(1)
        with pytest.raises(grpc.aio.AioRpcError) as caught:  # the environment passes grpc's error on
            env.step(1)
    error = caught.value
    assert error.code().name == status
    # Ray ships it to the driver by pickling, wrapped in a RayTaskError, which
    # Ray Tune then fails to copy (the TypeError): the trainer finds it in the chain.
    shipped = cloudpickle.loads(cloudpickle.dumps(error))
    wrapped = ray.exceptions.RayTaskError("apply", "remote traceback", shipped).as_instanceof_cause()
    try:
        try:
            raise wrapped
        except Exception as exc:
            raise TypeError("cannot copy") from exc
    except TypeError as exc:
        reported = simenv.simulator_error(exc)
    assert type(reported) is simenv.SimulatorError and reported.__cause__ is wrapped
    message = f"Simulator sim-00000000aa ({served.address}): Step failed with {status}: {error.details()}"
    if call_timeout:
        message += f" (call deadline {call_timeout} s, launch setting call_timeout_s)"
    if status == "RESOURCE_EXHAUSTED":  # the size and the limit, in gRPC's words, and the setting
        assert "larger than max (6220" in message and " vs. 4194304)" in message
        message += " (message limit of both ends: KAVREL_MAX_MESSAGE_MB, default 64)"
    assert str(reported) == message
    assert simenv.simulator_error(ValueError("no gRPC in here")) is None


@pytest.mark.parametrize("refuse, operation, call, text", [
    ("scenario:2", "set_task", "SetScenario", "target out of range"),
    ("scenario:2", "start_task", "SetScenario", "target out of range"),
    ("reward", "set_reward", "SetRewardFunc", "reward terms unknown: goal"),
    ("reward", "start_task", "SetRewardFunc", "reward terms unknown: goal"),
])
def test_a_refused_scenario_or_reward_function_raises_naming_the_call(refuse, operation, call, text, monkeypatch,
                                                                      pauses):
    """The client starts SetScenario and SetRewardFunc without waiting; the
    environment waits for them, so what it sets has reached the simulator when
    it returns, and a refusal is raised like any failed call."""
    import cloudpickle
    from sims.refusing import RefusingSim

    monkeypatch.setenv("KAVREL_TEST_REFUSE", refuse)
    with ServedSim(RefusingSim) as served:
        env = EnvKavrel(FakeRegistry((served.address, True, True)), "sim-00000000ad", {"id": ENV_ID})
        env.set_task(Scenario({"start": FixedScenario(1)}))
        assert served.sim.start == 1
        if refuse != "reward":
            env.set_reward({"goal": 1})
            assert served.sim.reward_func == {"goal": 1}
        far = Scenario({"start": FixedScenario(2)})
        args = {"set_task": (far,), "set_reward": ({"goal": 2},), "start_task": (far, {"goal": 2})}[operation]
        with pytest.raises(grpc.aio.AioRpcError) as caught:
            getattr(env, operation)(*args)
        assert served.sim.start == (2 if (refuse, operation) == ("reward", "start_task") else 1)
        # Raised once: the environment goes on.
        env.set_task(Scenario({"start": FixedScenario(0)}))
        assert env.reset()[0].tolist() == [0.0]
    reported = simenv.simulator_error(cloudpickle.loads(cloudpickle.dumps(caught.value)))
    assert str(reported) == (f"Simulator sim-00000000ad ({served.address}): {call} failed with UNKNOWN: "
                             f"Unexpected <class 'ValueError'>: {text}")


def test_the_runs_last_line_names_the_error_itself(served_sim, pauses):
    """The exception hook's "<type>: <text>": the error a Ray worker raised,
    not Ray's wrapper of it, with the simulator and the call where an
    environment's call raised it."""
    import cloudpickle

    env = EnvKavrel(FakeRegistry((served_sim.address, True, True)), "sim-00000000ae", {"id": ENV_ID})

    async def undecodable(action):
        raise ValueError("[Deserializer] Unsupported Type: <class 'object'>")

    env.client.step = undecodable
    with pytest.raises(ValueError) as caught:
        env.step(1)

    def shipped(error):  # as the driver receives an error of a worker
        error = cloudpickle.loads(cloudpickle.dumps(error))
        return ray.exceptions.RayTaskError("apply", "remote traceback", error).as_instanceof_cause()

    outside = "Observation ([15.] dtype=float32) outside given space (Box(0.0, 4.0, (1,), float32))!"
    for error, summary in [
        (ValueError("bad"), "ValueError: bad"),
        (shipped(ValueError(outside)), "ValueError: " + outside),
        (ray.exceptions.RayTaskError("train", "tb", shipped(KeyError("obs"))), "KeyError: 'obs'"),
        (shipped(caught.value), f"ValueError: Simulator sim-00000000ae ({served_sim.address}): Step: "
                                "[Deserializer] Unsupported Type: <class 'object'>"),
        (simenv.SimulatorError("Simulator sim-1 (a:1): Step failed with UNKNOWN: x"),
         "SimulatorError: Simulator sim-1 (a:1): Step failed with UNKNOWN: x"),
    ]:
        assert simenv.error_summary(type(error), error) == summary


@pytest.mark.parametrize("mistake, call, text", [
    ("Make:raise", "Make", "Unexpected <class 'RuntimeError'>: sensor table not loaded"),
    ("ActionSpaceInfo:raise", "ActionSpaceInfo", "Unexpected <class 'RuntimeError'>: sensor table not loaded"),
    ("ObservationSpaceInfo:raise", "ObservationSpaceInfo",
     "Unexpected <class 'RuntimeError'>: sensor table not loaded"),
    ("Make:none", "Make",
     "Unexpected <class 'TypeError'>: MistakenSim.Make must return a gymnasium EnvSpec, not NoneType: None"),
    ("Make:dict", "Make", "Unexpected <class 'TypeError'>: MistakenSim.Make must return a gymnasium EnvSpec, "
                          "not dict: {'id': 'LineSim-v0'}"),
])
def test_failed_set_up_names_the_call_that_failed(mistake, call, text, monkeypatch, pauses):
    from sims.mistaken import MistakenSim

    monkeypatch.setenv("KAVREL_TEST_MISTAKE", mistake)
    registry = FakeRegistry(("ADDRESS", True, True))
    with ServedSim(MistakenSim) as served:
        registry.attempts = [(served.address, True, True)]
        with pytest.raises(grpc.aio.AioRpcError) as caught:
            EnvKavrel(registry, "sim-00000000ab", {"id": ENV_ID})
    assert registry.calls[-1] == ("sim_stop", "sim-00000000ab")
    import cloudpickle

    reported = simenv.simulator_error(cloudpickle.loads(cloudpickle.dumps(caught.value)))
    assert str(reported) == f"Simulator sim-00000000ab ({served.address}): {call} failed with UNKNOWN: {text}"


BOX3 = gym.spaces.Box(0.0, 4.0, (3,), np.float32)
DICT = gym.spaces.Dict({"goal": gym.spaces.Discrete(5), "pos": gym.spaces.Box(0.0, 4.0, (1,), np.float32)})
TUPLE = gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.Box(0.0, 1.0, (2,), np.float32)))


@pytest.mark.parametrize("space, fits, misfit, why", [
    (BOX3, np.zeros(3, np.float32), np.zeros(4, np.float32), "the observation has shape (4,), not (3,)"),
    (BOX3, [1.0, 2.0, 3.0], np.zeros((3, 1), np.float32), "the observation has shape (3, 1), not (3,)"),
    (BOX3, np.zeros(3), 2.5, "the observation has shape (), not (3,)"),
    (BOX3, np.zeros(3), "abc", "the observation is a str, not an array of shape (3,)"),
    (gym.spaces.Box(0.0, 1.0, (2, 2), np.float32), np.zeros((2, 2)), np.zeros(4),
     "the observation has shape (4,), not (2, 2)"),
    (gym.spaces.Box(0.0, 1.0, (), np.float32), np.array(0.5, np.float32), np.zeros(1, np.float32),
     "the observation has shape (1,), not ()"),
    (gym.spaces.MultiDiscrete([2, 3]), np.array([1, 2]), np.array([1]), "the observation has shape (1,), not (2,)"),
    (gym.spaces.MultiBinary(3), np.array([1, 0, 1], np.int8), np.zeros(2, np.int8),
     "the observation has shape (2,), not (3,)"),
    (gym.spaces.Discrete(5), np.int64(4), 2.5, "the observation is a float, not an integer"),
    (gym.spaces.Discrete(5, start=1), 1, 0, "the observation is 0, not in 1..5"),
    (gym.spaces.Discrete(5), 0, np.zeros(1, np.int64), "the observation is a ndarray, not an integer"),
    (DICT, {"goal": 4, "pos": np.zeros(1, np.float32)}, {"goal": 4, "pos": np.zeros(2, np.float32)},
     "observation['pos'] has shape (2,), not (1,)"),
    (DICT, {"goal": 4, "pos": np.zeros(1, np.float32)}, {"pos": np.zeros(1, np.float32)},
     "the observation has the keys ['pos'], not ['goal', 'pos']"),
    (DICT, {"goal": 4, "pos": np.zeros(1, np.float32)}, {"goal": 4, "pos": np.zeros(1), "extra": 1},
     "the observation has the keys ['extra', 'goal', 'pos'], not ['goal', 'pos']"),
    (DICT, {"goal": 4, "pos": np.zeros(1, np.float32)}, np.zeros(2), "the observation is a ndarray, not a dict"),
    (TUPLE, (1, np.zeros(2)), (1, np.zeros(2), 3), "the observation has 3 items, not 2"),
    (TUPLE, (1, np.zeros(2)), (1.5, np.zeros(2)), "observation[0] is a float, not an integer"),
    (gym.spaces.Tuple((DICT,)), ({"goal": 4, "pos": np.zeros(1)},), ({"goal": 4, "pos": np.zeros((1, 1))},),
     "observation[0]['pos'] has shape (1, 1), not (1,)"),
    # A list arrives as an array, which a Tuple takes as gymnasium does.
    (gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.Discrete(3))), [1, 2], [1, 2, 0],
     "the observation has 3 items, not 2"),
    (gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.Discrete(3))), np.array([1, 2]), [1.0, 2.0],
     "observation[0] is a float64, not an integer"),
])
def test_observation_that_does_not_fit_the_space_fails_naming_it(space, fits, misfit, why, pauses, monkeypatch):
    from sims.shaped import ShapedSim

    with ServedSim(ShapedSim) as served:
        served.sim.space, served.sim.reset_observation = space, fits
        env = EnvKavrel(FakeRegistry((served.address, True, True)), "sim-00000000ac", {"id": ENV_ID})
        assert env.observation_space == space
        env.reset()
        for call in ("Step", "Reset"):
            setattr(served.sim, call.lower() + "_observation", misfit)
            with pytest.raises(ValueError) as caught:
                env.step(1) if call == "Step" else env.reset()
            assert str(caught.value) == (f"Simulator sim-00000000ac ({served.address}): {call} returned an "
                                         f"observation that does not fit the observation space {space}: {why}")
            setattr(served.sim, call.lower() + "_observation", fits)
        env.step(1)
        # The check can be switched off.
        monkeypatch.setattr(simenv, "CHECK_OBSERVATIONS", False)
        served.sim.step_observation = misfit
        assert env.step(1) is not None


def test_observation_check_follows_a_replaced_space(served_sim, pauses):
    env = EnvKavrel(FakeRegistry((served_sim.address, True, True)), "sim-00000000ad", {"id": ENV_ID})
    env.reset()
    env.observation_space = gym.spaces.Box(0.0, 4.0, (2,), np.float32)
    with pytest.raises(ValueError, match=r"Step returned an observation .*: the observation has shape \(1,\), "
                                         r"not \(2,\)$"):
        env.step(1)


INF = float("inf")
B3 = gym.spaces.Box(-INF, INF, (3,), np.float64)  # bounds and dtype, which the check leaves alone, never decide
B0 = gym.spaces.Box(-INF, INF, (), np.float64)
D5 = gym.spaces.Discrete(5)
PAIR = gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.Discrete(3)))
DICT_INF = gym.spaces.Dict({"goal": D5, "pos": gym.spaces.Box(-INF, INF, (1,), np.float64)})

# Observations the check must judge as gymnasium's contains does: each space with what fits it and the
# misfits the tests above use, in the forms a simulator or the wire may give them.
AGREEMENT = [
    (B3, [np.zeros(3), [1.0, 2.0, 3.0], (1, 2, 3), ["1", "2", "3"], np.zeros(4), np.zeros((3, 1)), 2.5, "abc",
          [1.0, [2.0, 3.0], 4.0], {"a": 1}, None]),
    (B0, [2.5, 3, True, np.float32(1.5), np.array(0.5), "1.5", np.zeros(1), [0.5], "abc"]),
    (gym.spaces.Box(-INF, INF, (2, 2), np.float64), [np.zeros((2, 2)), [[0.0, 1.0], [2.0, 3.0]], np.zeros(4)]),
    (gym.spaces.MultiDiscrete([2, 3]), [np.array([1, 2]), [1, 2], (1, 2), np.array([1]), 1, np.int64(1), [[1, 2]],
                                        {"a": 1}]),
    (gym.spaces.MultiBinary(3), [np.array([1, 0, 1], np.int8), [1, 0, 1], np.zeros(2, np.int8), 1, np.int8(1)]),
    (D5, [0, 4, True, np.int64(4), np.uint8(3), np.array(2), np.array(2, np.int32), 5, -1, 2.5, 2.0,
          np.float64(2.0), np.zeros(1, np.int64), np.array(2.0), np.bool_(True), "1", None, 2 ** 70]),
    (gym.spaces.Discrete(5, start=1), [0, 1, 5, 6, np.int64(5)]),
    (DICT_INF, [{"goal": 4, "pos": np.zeros(1)}, {"goal": np.int64(4), "pos": [0.5]}, {"pos": np.zeros(1)},
                {"goal": 4, "pos": np.zeros(1), "extra": 1}, {"goal": 4, "pos": np.zeros(2)},
                {"goal": 4.0, "pos": np.zeros(1)}, np.zeros(2), [4, np.zeros(1)]]),
    (PAIR, [(1, 2), [1, 2], np.array([1, 2]), np.array([1, 2], np.uint8), np.array([1, 3]), np.array([1.0, 2.0]),
            [1, 2, 0], (1,), np.array(1), 1, {"a": 1}, "12", np.zeros((2, 1), np.int64)]),
    (gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.Box(-INF, INF, (2,), np.float64))),
     [(1, np.zeros(2)), [1, [0.0, 0.0]], (1.5, np.zeros(2)), (1, np.zeros(3)), np.array([[1, 2], [3, 4]])]),
    (gym.spaces.Tuple((DICT_INF,)), [({"goal": 4, "pos": np.zeros(1)},), [{"goal": 4, "pos": np.zeros(1)}],
                                     [{"goal": 4, "pos": np.zeros((1, 1))}], ({"goal": 4},)]),
    (gym.spaces.Dict({"pair": PAIR}), [{"pair": [0, 1]}, {"pair": np.array([0, 1])}, {"pair": np.array([0, 3])}]),
    # The int64 extremes the wire carries, where value - start leaves 64 bits.
    (gym.spaces.Discrete(3, start=-1), [-1, 1, 2, sys.maxsize, -sys.maxsize - 1, np.int64(2 ** 63 - 1),
                                        np.int64(-2 ** 63), np.int64(1)]),
    (gym.spaces.Discrete(3, start=-2 ** 63), [-2 ** 63, -2 ** 63 + 2, -2 ** 63 + 3, np.int64(-2 ** 63), sys.maxsize,
                                              -1]),
]


def gymnasium_verdict(space, observation):
    """gymnasium's contains; one that raises (a ragged list made an array) does not contain."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return bool(space.contains(observation))
        except (ValueError, TypeError, OverflowError):
            return False


class ResetAnswer:
    """The environment's client, answering Reset with any observation (also those the wire never gives)."""

    def __init__(self, observation):
        self.observation = observation

    async def reset(self):
        return self.observation, {}


def test_observation_check_agrees_with_gymnasiums_contains(served_sim, pauses):
    env = EnvKavrel(FakeRegistry((served_sim.address, True, True)), "sim-00000000ae", {"id": ENV_ID})
    verdicts = []
    for space, observations in AGREEMENT:
        env.observation_space = space
        for observation in observations:
            env.client = ResetAnswer(observation)
            try:
                env.reset()
                fits = True
            except ValueError as e:
                assert "does not fit the observation space" in str(e)
                fits = False
            verdicts.append((space, observation, fits, gymnasium_verdict(space, observation)))
    assert [v for v in verdicts if v[2] != v[3]] == []
    assert sum(v[2] for v in verdicts) > 30 and sum(not v[2] for v in verdicts) > 40


@pytest.mark.parametrize("space, holds", [
    (gym.spaces.Text(8), ""),
    (gym.spaces.Sequence(gym.spaces.Discrete(3)), ""),
    (gym.spaces.Dict({"pos": gym.spaces.Discrete(5), "seen": gym.spaces.Tuple((gym.spaces.Text(4),))}),
     ", which holds Text(1, 4, characters=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz)"),
])
def test_observations_rllib_cannot_train_on_are_refused_when_the_environment_is_made(space, holds, pauses):
    from kavrel.grpc.client import client as factory
    from sims.shaped import ShapedSim

    with ServedSim(ShapedSim) as served:
        served.sim.space = space
        registry = FakeRegistry((served.address, True, True))
        with pytest.raises(ValueError) as caught:
            EnvKavrel(registry, "sim-00000000b0", {"id": ENV_ID})
        kind = "Text" if "Text" in str(space) else "Sequence"
        assert str(caught.value) == (f"Simulator sim-00000000b0 ({served.address}): RLlib cannot train on the "
                                     f"observation space {space}{holds}: a {kind} observation has no model in RLlib "
                                     "(give the policy a Box, Discrete, MultiDiscrete, MultiBinary, Dict or Tuple "
                                     "of them)")
        assert registry.calls[-1] == ("sim_stop", "sim-00000000b0")
        # The client still carries the space.
        client = factory.make("sim-00000000b0", ENV_ID, served.address)
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(client.init())
            assert client.observation_space == space
            loop.run_until_complete(client.channel.close())
        finally:
            loop.close()


def test_observation_check_switched_off_in_the_environments_configuration(pauses):
    from sims.offset import OffsetSim

    with ServedSim(OffsetSim) as served:
        env = EnvKavrel(FakeRegistry((served.address, True, True)), "sim-00000000af", {"id": ENV_ID})
        assert env.reset() == (5, {"start": 0})
        with pytest.raises(ValueError, match=r"Step returned an observation .*: the observation is 1, not in 5..9$"):
            env.step(1)
        # Where the trainers carry the training script's setting.
        env = EnvKavrel(FakeRegistry((served.address, True, True)), "sim-00000000af",
                        {"id": ENV_ID, "check_observations": False})
        env.reset()
        assert env.step(1)[0] == 1


def test_environment_waits_until_the_simulator_is_reachable(served_sim, pauses, capsys):
    address = served_sim.address
    registry = FakeRegistry((None, False, False), (address, True, False), (address, True, True))
    env = EnvKavrel(registry, "sim-0000000002", {"id": ENV_ID, "max_steps": 500})

    assert pauses == [5, 5] and env.max_steps == 500
    progress = [line for line in log_lines(capsys.readouterr().err, "kavrel.ray.simenv") if "(timeout" not in line
                and line.startswith("[sim-0000000002] Awaiting")]
    assert progress == [
        "[sim-0000000002] Awaiting Simulator (0s/300s) - (address: None, port: False, grpc: False)",
        f"[sim-0000000002] Awaiting Simulator (5s/300s) - (address: {address}, port: True, grpc: False)",
        f"[sim-0000000002] Awaiting Simulator (10s/300s) - (address: {address}, port: True, grpc: True)",
    ]
    # Three probes per attempt, then the address once more for the client.
    assert [name for name, _ in registry.calls] == ["sim_get_address", "sim_is_port_opened",
                                                    "sim_is_grpc_available"] * 3 + ["sim_get_address"]
    env.close()


def test_readiness_wait_ends_at_its_bound_in_seconds(pauses, capsys):
    registry = FakeRegistry((None, False, False))
    env = EnvKavrel.__new__(EnvKavrel)
    with pytest.raises(Exception) as caught:
        env._wait_sim_ready(registry, "sim-0000000003", timeout=12)
    assert str(caught.value) == ("Simulator sim-0000000003 at None never became ready within 12 s "
                                 "(port open: False, gRPC answered: False)")
    assert pauses == [5, 5, 2]  # attempts at 0, 5, 10 and 12 s
    assert [line.split(" - ")[0] for line in log_lines(capsys.readouterr().err, "kavrel.ray.simenv")] == [
        f"[sim-0000000003] Awaiting Simulator ({s}s/12s)" for s in (0, 5, 10, 12)]


@pytest.mark.parametrize("address, config, error", [
    (None, {"id": ENV_ID}, "Simulator sim-0000000004 at None never became ready within 300 s "
                           "(port open: True, gRPC answered: True)"),
    ("", {"id": ENV_ID}, "sim_address is required: "),
    ("127.0.0.1:1", {}, "env_config is required: {}"),
    ("127.0.0.1:1", None, "env_config is required: None"),
    ("127.0.0.1:1", {"max_steps": 5}, "env_config.id is required: {'max_steps': 5}"),
    ("127.0.0.1:1", {"id": ""}, "env_config.id is required: {'id': ''}"),
    ("127.0.0.1:1", {"id": None, "x": 1}, "env_config.id is required: {'id': None, 'x': 1}"),
])
def test_environment_configuration_checks_stop_the_simulator(address, config, error, pauses, capsys):
    registry = FakeRegistry((address, True, True))
    with pytest.raises(Exception) as caught:
        EnvKavrel(registry, "sim-0000000004", config)
    assert type(caught.value) is Exception and str(caught.value) == error
    # The simulator created for it does not outlive the failed environment.
    assert registry.calls[-1] == ("sim_stop", "sim-0000000004")
    lines = log_lines(capsys.readouterr().err, "kavrel.ray.simenv")
    client_line = [i for i, line in enumerate(lines) if line.startswith("Creating a Client Interface on address ")]
    assert bool(client_line) == error.startswith("env_config.id")
    if address is None:  # the bound, 300 s, was used up without a ready simulator
        assert pauses == [5] * 60


def test_environment_whose_client_cannot_connect_stops_its_simulator(pauses):
    import grpc

    address = f"127.0.0.1:{free_port()}"  # nothing serves there
    registry = FakeRegistry((address, True, True))
    with pytest.raises(grpc.RpcError):
        EnvKavrel(registry, "sim-0000000005", {"id": ENV_ID})
    assert registry.calls[-1] == ("sim_stop", "sim-0000000005")


def test_environment_resolves_an_address_given_as_object_reference(ray_local, served_sim, pauses):
    registry = FakeRegistry((ray.put(served_sim.address), True, True))
    env = EnvKavrel(registry, "sim-0000000006", {"id": ENV_ID})
    assert env.client.address == served_sim.address
    env.close()


# ---------------------------------------------------------------- environment manager


def test_manager_builds_every_environment_on_its_registry(ray_local, served_sim, capsys):
    from ray.rllib.env.env_context import EnvContext
    from ray.tune.registry import ENV_CREATOR, _global_registry

    hooks = (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM), sys.excepthook)
    manager = EnvManager("local", {"address": served_sim.address})
    assert log_lines(capsys.readouterr().err, "kavrel.ray.envhub") == [
        "Spinning up the SimManager actor in Ray...",
        "Trying to register the environment in Ray...",
        "EnvManager registered as 'kavrel'",
    ]
    # The hooks are a run's (see kavrel.ray.ending), not a manager's.
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM), sys.excepthook) == hooks
    assert set(vars(manager)) == {"sim_mgr", "multi_agent", "call_timeout", "strategy", "launch_config", "run_id"}
    assert manager.call_timeout == 600.0 and re.fullmatch(r"run-[0-9a-f]{10}", manager.run_id)
    assert manager.sim_mgr.kwargs == {"run_id": manager.run_id} and manager in ending.live_managers()

    inner = {"id": ENV_ID, "max_steps": 30}
    env = manager.create_env({"kavrel": inner, "other": 1})
    assert type(env) is EnvKavrelSelector and env.env_config is inner and env.max_steps == 30
    assert env.call_timeout == env.client.timeout == 600.0  # the default deadline of client calls
    assert re.fullmatch(r"sim-[0-9a-f]{10}", env.sim_id)

    # The creator Ray Tune hands to the workers is a copy that uses the same registry.
    creator = _global_registry.get(ENV_CREATOR, "kavrel")
    other = creator(EnvContext({"kavrel": {"id": ENV_ID}}, worker_index=1))
    assert other.sim_id != env.sim_id
    assert manager.sim_mgr.sim_get_sims_active() == 2

    for config in ({}, {"kavrel": None}, {"kavrel": {}}, {"other": {"id": ENV_ID}}):
        with pytest.raises(Exception) as caught:
            manager.create(config)
        assert type(caught.value) is Exception and str(caught.value) == (
            'kavrel configuration is required, pass it through '
            '.environment(env="kavrel", env_config={kavrel:{"id": "FrozenLake-v1"}})')
    assert manager.sim_mgr.sim_get_sims_active() == 2

    # A start task: the creator registered anew hands it to every new
    # environment, which returns once the simulator has both.
    manager.set_start_task(Scenario({"start": FixedScenario(3)}), {"goal": 4})
    served_sim.sim.calls.clear()
    started = _global_registry.get(ENV_CREATOR, "kavrel")(EnvContext({"kavrel": {"id": ENV_ID}}, worker_index=1))
    assert served_sim.sim.start == 3 and served_sim.sim.reward_func == {"goal": 4} and started.sent_reward
    assert sorted(name for name, _ in served_sim.sim.calls if name.startswith("Set")) == ["SetRewardFunc", "SetScenario"]
    manager.set_start_task(None, None)  # no curriculum: the scenario stays the simulator's
    served_sim.sim.calls.clear()
    plain = manager.create({"kavrel": {"id": ENV_ID}})
    assert [name for name, _ in served_sim.sim.calls if name.startswith("Set")] == ["SetRewardFunc"]
    assert served_sim.sim.reward_func is None
    for each in (env, other, started, plain):
        each.close()
    assert manager.sim_mgr.sim_get_sims_active() == 0


@pytest.mark.parametrize("value, deadline", [(2, 2.0), (0.5, 0.5), (None, 600.0), (0, None), (-1, None),
                                             ("10", None), (True, None)])
def test_call_deadline_setting(ray_local, value, deadline):
    settings = {} if value is None else {"call_timeout_s": value}
    if deadline is None:
        with pytest.raises(ValueError, match="^call_timeout_s must be a positive number of seconds, not "):
            EnvManager("local", settings)
    else:
        manager = EnvManager("local", settings)
        assert manager.call_timeout == deadline
        manager.end()


def users_handler(signum, frame):
    pass


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
@pytest.mark.parametrize("before, taken", [(signal.SIG_DFL, True), (signal.SIG_IGN, False), (users_handler, False)])
def test_a_run_takes_termination_unless_the_user_chose_a_handler(sig, before, taken):
    """SIGTERM and SIGHUP get the kit's handler in place of the default (or
    Ray's, see test_how_a_training_run_ends); one of the user's own and an
    ignored signal (nohup) stay. SIGINT is always the kit's."""
    signal.signal(sig, before)
    ending.lend()
    try:
        assert signal.getsignal(sig) is (ending.handle_signal if taken else before)
        assert signal.getsignal(signal.SIGINT) is ending.handle_signal
    finally:
        ending.give_back()
    assert signal.getsignal(sig) is before


class FailingSkill:
    """A skill node whose run fails as the algorithm is being built; it notes
    the hooks in place at that moment."""

    def __init__(self, error):
        self.error = error
        self.hooks = None

    def get_current_scenario(self):
        self.hooks = (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM), sys.excepthook)
        raise self.error


def one_skill_agent(config):
    from kavrel.agent.agent import Agent

    skill = Skill("walk", {"goal": 1})
    skill.add_scenario(Scenario({"start": FixedScenario(0)}, 0.0, 1000))
    agent = Agent(config)
    agent.add_skill(skill)
    return agent


def second_interrupt(*args):
    raise KeyboardInterrupt  # Ctrl-C again while the registry stops the simulators


@pytest.mark.parametrize("case, error", [
    ("refused start", ValueError),  # the manager refuses a setting as the agent's run starts
    ("exception", ValueError),
    ("interrupt", KeyboardInterrupt),
    ("second interrupt", KeyboardInterrupt),
])
def test_hooks_are_given_back_on_every_way_out_of_a_run(ray_local, monkeypatch, capsys, case, error):
    """The handlers and the exception hook in place before a run (a user's
    own, the default) are back once it has ended, however it ends; the kit's
    hook stays for the run's own exception only and hands any other to the
    hook from before at once. Nothing is left of the run."""
    seen, slept = [], []
    monkeypatch.setattr(ending, "time", types.SimpleNamespace(sleep=slept.append))

    def users_hook(exctype, value, tb):
        seen.append(value)

    signal.signal(signal.SIGINT, users_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    sys.excepthook = users_hook
    skill = None
    with pytest.raises(error) as raised:
        if case == "refused start":
            one_skill_agent({"env": {"name": ENV_ID, "config": {"call_timeout_s": 0}}}).train(1)
        else:
            if case == "second interrupt":
                monkeypatch.setattr(coach, "stop_simulators", second_interrupt)
            skill = FailingSkill(error())
            SkillTrainer(skill, {"env": {"name": ENV_ID}}).train(1)
    if skill is not None:  # the run had the kit's hooks
        assert skill.hooks == (ending.handle_signal, ending.handle_signal, ending.excepthook)
    assert signal.getsignal(signal.SIGINT) is users_handler
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
    assert ending.run_state is None
    assert sys.excepthook is ending.excepthook  # for the run's exception, on its way to the top
    if case == "exception":
        with pytest.raises(SystemExit) as exited:
            sys.excepthook(ValueError, raised.value, raised.value.__traceback__)
        assert exited.value.code == 1 and slept == [10]  # Ray's last lines land before the error's
        assert "Unhandled exception of type ValueError: " in capsys.readouterr().out
    else:
        other = RuntimeError("later, elsewhere")
        sys.excepthook(RuntimeError, other, None)
        assert seen == [other]
    assert sys.excepthook is users_hook and ending.pending_report is None


def test_a_caught_error_is_never_taken_for_a_later_one(ray_local):
    """A script that catches the run's error and goes on: a later exception,
    even one at the address the caught error had, goes to the hook from
    before, at once."""
    seen = []
    sys.excepthook = lambda exctype, value, tb: seen.append(value)
    try:
        SkillTrainer(FailingSkill(ValueError("bad")), {"env": {"name": ENV_ID}}).train(1)
    except ValueError as caught:
        address = id(caught)
    # The run's error, dropped by the script: an exception at its address is another one.
    later = next((e for e in (KeyError("later") for _ in range(10000)) if id(e) == address), KeyError("later"))
    sys.excepthook(KeyError, later, None)
    assert seen == [later] and ending.pending_report is None


@ray.remote
class RunInAWorker:
    def run(self):
        import signal
        import sys

        from kavrel.ray import ending

        def hooks():
            return [repr(h) for h in (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM),
                                      sys.excepthook)]

        before = hooks()
        ending.lend()
        after = hooks()
        ending.give_back()
        return before, after, getattr(signal.getsignal(signal.SIGTERM), "__module__", "")


def test_a_run_in_a_ray_worker_takes_no_hooks(ray_local):
    """A training run started inside a Ray task or actor (a Tune trainable)
    leaves the worker's handlers to Ray: its SIGTERM handler still ends it."""
    worker = RunInAWorker.remote()
    before, after, module = ray.get(worker.run.remote())
    assert after == before and module.startswith("ray.")
    ray.kill(worker)


def test_manager_registers_a_multi_agent_environment(ray_local, served_sim, capsys):
    from ray.rllib.env.multi_agent_env import MultiAgentEnv
    from ray.tune.registry import ENV_CREATOR, _global_registry

    manager = EnvManager("local", {"address": served_sim.address}, multi_agent=True)
    assert log_lines(capsys.readouterr().err, "kavrel.ray.envhub") == [
        "Spinning up the SimManager actor in Ray...",
        "Trying to convert the environment to a multi-agent environment in Ray...",
        "EnvManager registered as 'kavrel'",
    ]
    assert _global_registry.contains(ENV_CREATOR, "kavrel_multi_agent")
    env = manager.create_env_multi_agent({"kavrel": {"id": ENV_ID}, "num_agents": 2})
    assert isinstance(env, MultiAgentEnv)
    assert len({agent.sim_id for agent in env.envs}) == 2
    for agent in env.envs:
        agent.close()


# ---------------------------------------------------------------- callbacks


def test_callbacks_log_progress_only(capsys):
    callbacks = KavrelCallbacks()
    assert isinstance(callbacks, DefaultCallbacks)
    metrics = {"episode_reward_mean": 1.5, "nested": {"a": [1, 2]}}
    callbacks.on_evaluate_end(algorithm=None, evaluation_metrics=metrics, metrics_logger=None)
    callbacks.on_train_result(algorithm=None, result={}, metrics_logger=None)
    callbacks.on_algorithm_init(algorithm=None, metrics_logger=None)
    episode_args = dict(worker=None, base_env=None, policies={}, episode=None, env_index=0, extra=1)
    callbacks.on_episode_step(**episode_args)
    callbacks.on_episode_end(**episode_args)
    assert log_lines(capsys.readouterr().err, "kavrel.ray.trainhooks") == [
        "evaluation metrics: " + str(metrics), "Train step", "Algorithm init"]

    for call in (lambda: callbacks.on_evaluate_end(algorithm=None),
                 lambda: callbacks.on_train_result(result={}),
                 lambda: callbacks.on_episode_step(worker=None, base_env=None, policies={}, episode=None)):
        with pytest.raises(TypeError):
            call()
    assert log_lines(capsys.readouterr().err, "kavrel.ray.trainhooks") == []


class EvaluationGroup:
    """An algorithm's evaluation workers, as the task hand-off reaches them."""

    def __init__(self, envs):
        self.envs = envs

    def foreach_env(self, fn):
        return [[fn(env) for env in self.envs]]


class TaskRecorder:
    def __init__(self):
        self.tasks = []

    def start_task(self, scenario, reward_func):
        self.tasks.append((scenario.state["start"].space, reward_func))


@pytest.mark.parametrize("trainer_cls, callbacks_cls", [(SkillTrainer, KavrelCallbacks),
                                                        (SelectorSkillTrainer, EvaluationTaskCallbacks)])
def test_evaluation_environments_get_the_current_task_before_each_evaluation(trainer_cls, callbacks_cls, capsys):
    skill = Skill("walk", {"skill": "walk"})
    for start in (0, 2):
        skill.add_scenario(Scenario({"start": FixedScenario(start)}))
    trainer = trainer_cls.__new__(trainer_cls)
    trainer.skill = skill
    envs = [TaskRecorder(), TaskRecorder()]

    def algorithm(task_fn=trainer.curriculum_fn_callback, **workers):
        return types.SimpleNamespace(config=types.SimpleNamespace(env_task_fn=task_fn), **workers)

    callbacks = callbacks_cls()
    assert isinstance(callbacks, DefaultCallbacks)
    callbacks.on_evaluate_start(algorithm=algorithm(evaluation_workers=EvaluationGroup(envs)), metrics_logger=None)
    skill.move_to_next_scenario()
    callbacks.on_evaluate_start(algorithm=algorithm(eval_env_runner_group=EvaluationGroup(envs)))
    assert [env.tasks for env in envs] == [[(0, {"skill": "walk"}), (2, {"skill": "walk"})]] * 2

    # Nothing to hand over: no trainer behind the task function, no evaluation
    # workers, no curriculum.
    group = EvaluationGroup(envs)
    callbacks.on_evaluate_start(algorithm=None)
    callbacks.on_evaluate_start(algorithm=algorithm(task_fn=None, evaluation_workers=group))
    callbacks.on_evaluate_start(algorithm=algorithm(task_fn=lambda *args: None, evaluation_workers=group))
    callbacks.on_evaluate_start(algorithm=algorithm())
    trainer.skill = Skill("empty", None)
    callbacks.on_evaluate_start(algorithm=algorithm(evaluation_workers=group))
    assert [len(env.tasks) for env in envs] == [2, 2]
    assert log_lines(capsys.readouterr().err, "kavrel.ray.trainhooks") == []


# ---------------------------------------------------------------- trainers


def selector_node(skill_id, *children):
    return Actor(VariableOrderSelectorSkill, Skill(skill_id, {"skill": skill_id}),
                 [Skill(child, {"skill": child}) for child in children], False)


@pytest.mark.parametrize("trainer_cls, node", [(SkillTrainer, lambda: line_skill("cfg", 1)),
                                               (SelectorSkillTrainer, lambda: selector_node("cfg", "a"))])
def test_trainer_reads_its_configuration(ray_local, trainer_cls, node):
    skill = node()
    section = {"name": "FrozenLake-v1"}
    trainer = trainer_cls(skill, {"env": section})
    assert trainer.skill is skill and trainer.env_config is section
    assert trainer.envhub.sim_mgr.args == ("local", {})

    launch = {"address": "127.0.0.1:1"}
    trainer = trainer_cls(skill, {"env": {"strategy": "local", "config": launch}, "training": None})
    assert trainer.envhub.sim_mgr.args[1] is launch
    # Without a name there is nothing to train on: the error comes from train.
    with pytest.raises(KeyError, match="name"):
        trainer.train(1)
    assert not skill.has_sent_reward() and skill.is_done_training() is False

    assert trainer_cls(skill, {}).env_config == {}
    with pytest.raises(AttributeError):
        trainer_cls(skill, {"env": None})


@pytest.mark.parametrize("trainer_cls", [SkillTrainer, SelectorSkillTrainer])
def test_trainer_starts_the_manager_its_module_names(trainer_cls, monkeypatch):
    made = []
    monkeypatch.setattr(sys.modules[trainer_cls.__module__], "EnvManager",
                        lambda *args, **kwargs: made.append((args, kwargs)) or "manager")
    launch = {"image": "kavrel/test-sim"}
    trainer = trainer_cls(None, {"env": {"strategy": "docker", "config": launch}})
    assert trainer.envhub == "manager" and made == [(("docker", launch), {"multi_agent": False})]


def test_reward_function_reaches_every_environment_once(ray_local, served_sim, pauses):
    skill = line_skill("reach", -100, -100)
    config = {"env": {"config": {"address": served_sim.address}, "name": ENV_ID}}
    trainer = SkillTrainer(skill, config)
    envs = [trainer.envhub.create({"kavrel": {"id": ENV_ID}}) for _ in range(2)]
    results = {"hist_stats": {"episode_reward": [1.0]}, "episodes_this_iter": 1, "timesteps_total": 4000}

    def reward_calls():
        return [arg for name, arg in served_sim.sim.calls if name == "SetRewardFunc"]

    for env in envs:
        task = run_task_hook(trainer, results, env)
        assert task == skill.get_current_scenario()
    for env in envs:
        env.get_task()  # runs the environment's loop: its started requests go out
    wait_until(lambda: len(reward_calls()) == 2 and served_sim.sim.start == 2, "sent to both environments")
    assert skill.has_sent_reward() and served_sim.sim.reward_func == {"skill": "reach", "goal": 1.0}
    # The iteration's results advanced the curriculum once, not once per environment.
    assert skill.get_current_scenario_idx() == 1

    # Each environment's first episode after the move is the earlier scenario's.
    results = {"hist_stats": {"episode_reward": [1.0] * 3}, "episodes_this_iter": 3, "timesteps_total": 8000}
    for env in envs:
        run_task_hook(trainer, results, env)
    assert len(reward_calls()) == 2 and skill.is_done_training()

    # A second training run of the same skill: its new environment gets it too.
    second = SkillTrainer(skill, config)
    env = second.envhub.create({"kavrel": {"id": ENV_ID}})
    run_task_hook(second, results, env)
    env.get_task()
    wait_until(lambda: len(reward_calls()) == 3, "sent to the new environment")
    for env in envs + [env]:
        env.close()


def test_trainer_and_manager_survive_pickling(ray_local):
    import cloudpickle

    skill = line_skill("pickle", 1)
    trainer = SkillTrainer(skill, {"env": {"name": ENV_ID, "config": {"address": "127.0.0.1:1"}}})
    callback = cloudpickle.loads(cloudpickle.dumps(trainer.curriculum_fn_callback))
    assert callback.__self__.skill.get_id() == "pickle"
    creator = cloudpickle.loads(cloudpickle.dumps(trainer.envhub.create_env))
    assert set(vars(creator.__self__)) == {"sim_mgr", "multi_agent", "call_timeout", "strategy", "launch_config",
                                           "run_id"}
    assert creator.__self__.sim_mgr.sim_get_sims_active() == 0


UNPACK_SCRIPT = textwrap.dedent("""
    import pickle, sys
    import ray.cloudpickle as cp
    loads, calls = cp.loads, []
    cp.loads = lambda data: calls.append(1) or loads(data)
    trainer = pickle.loads(sys.stdin.buffer.read())
    print("HAS", hasattr(trainer, "nope"), hasattr(trainer, "skill"), hasattr(trainer, "nope"))
    try:
        trainer.envhub
    except AttributeError as e:
        print("ERROR", type(e.__cause__).__name__, str(e))
    print("UNPACKED", len(calls))
""")


def test_trainer_state_that_cannot_be_unpacked_reads_as_missing_attributes(ray_local):
    """A pickled trainer holds Ray handles; without Ray they cannot be unpacked.
    Lookups then answer AttributeError (hasattr is false), and the state is
    unpacked once, not on every lookup."""
    import cloudpickle

    trainer = SkillTrainer(line_skill("packed", 1), {"env": {"name": ENV_ID, "config": {"address": "127.0.0.1:1"}}})
    run = subprocess.run([sys.executable, "-c", UNPACK_SCRIPT], input=cloudpickle.dumps(trainer),
                         capture_output=True, timeout=120, cwd=TESTS)
    out = run.stdout.decode().splitlines()
    assert run.returncode == 0, run.stderr.decode()[-3000:]
    assert out[0] == "HAS False False False" and out[2] == "UNPACKED 1"
    assert out[1].startswith("ERROR RaySystemError 'SkillTrainer' object has no attribute 'envhub' "
                             "(its state could not be unpacked: RaySystemError: ")
    # With Ray, a copy unpacks once and a missing name is an AttributeError.
    copy = cloudpickle.loads(cloudpickle.dumps(trainer))
    assert not hasattr(copy, "nope") and copy.skill.get_id() == "packed"


# ---------------------------------------------------------------- training runs


@pytest.fixture(scope="module")
def trainer_sim():
    """The recording test simulator, served by the entry program for every trainer."""
    with SimProcess("sims.recorder:RecorderSim") as proc:
        yield proc


@pytest.fixture
def small_learner():
    """The learner runs in this process: one torch thread keeps it quick on a busy machine."""
    import torch

    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def wait_for_free_cpus():
    # Stopped algorithms hand their workers' CPUs back.
    wait_until(lambda: ray.available_resources().get("CPU") == ray.cluster_resources().get("CPU"),
               "all CPUs free after training")


def test_skill_trainer_runs_the_curriculum(ray_local, trainer_sim, small_learner, small_ppo, monkeypatch, capsys):
    since = len(trainer_sim.stdout_lines)
    skill = line_skill("walk", -100, -100)
    config = {"env": {"strategy": "local", "config": {"address": trainer_sim.address}, "name": ENV_ID},
              "training": {"ignored": True}}
    trainer = SkillTrainer(skill, config)
    registry = trainer.envhub.sim_mgr
    trainer.train(5)

    # Each iteration's curriculum move is seen at once: done after the second.
    out = [line for line in capsys.readouterr().out.splitlines()
           if line in ("Train step :)", "Finished training walk")]
    assert out == ["Train step :)", "Train step :)", "Finished training walk"]
    assert skill.is_done_training() and skill.get_current_scenario_idx() == 1
    checkpoint = skill.get_policy_checkpoint_dir()
    assert isinstance(checkpoint, str) and os.path.isdir(os.path.join(checkpoint, "policies", "default_policy"))

    # Algorithm, simulators and registry stopped: its environments were closed, the registry actor ended.
    assert trainer.envhub.sim_mgr is None
    with pytest.raises(ray.exceptions.RayActorError):
        registry.sim_get_sims_active()
    wait_for_free_cpus()
    wait_until(lambda: len(records(trainer_sim, "Close", since)) == 2, "both environments closed")
    assert [r[1] for r in records(trainer_sim, "Make", since)] == [ENV_ID, ENV_ID]  # rollout and evaluation env
    # Each environment got the reward function once, with its first scenario (start cell 0).
    rewards = records(trainer_sim, "SetRewardFunc", since)
    assert [json.loads(r[1]) for r in rewards] == [{"skill": "walk", "goal": 1.0}] * 2
    # Then RLlib compared each task with the simulator's scenario (a GetScenarioResponse)
    # and set it: the rollout environment ends on the skill's current scenario (start cell 2).
    assert [r[1] for r in records(trainer_sim, "SetScenario", since)] == ["0", "0", "2", "2"]


def test_a_run_in_a_thread_trains_without_signal_handlers(ray_local, trainer_sim, small_learner, small_ppo):
    """train() from a thread other than the main one (a web server's worker,
    a notebook's background thread) installs no signal handler, as it cannot,
    trains all the same, and gives the exception hook back."""
    hooks = [signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)] + [sys.excepthook]
    skill = line_skill("threaded", -100)
    config = {"env": {"strategy": "local", "config": {"address": trainer_sim.address}, "name": ENV_ID}}
    errors = []

    def run():
        try:
            SkillTrainer(skill, config).train(1)
        except BaseException as error:  # whatever ended the thread
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(600)
    assert not thread.is_alive() and errors == []
    assert os.path.isdir(skill.get_policy_checkpoint_dir())
    assert [signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)] + [sys.excepthook] == hooks
    assert ending.run_state is None


def test_curriculum_never_passes_a_scenario_on_an_earlier_ones_episodes(ray_local, small_learner, small_ppo):
    """The first scenario's one-step episodes pay 10 and fill RLlib's reward
    window; the second's run 300 steps and pay nothing, so an iteration under
    it ends one episode or none. It is judged on those alone: never passed."""
    with SimProcess("sims.paying:PayingSim") as sim:
        skill = Actor(Skill, "pay", {"skill": "pay"}, True)
        for start in (0, 1, 2):
            skill.add_scenario(Scenario({"start": FixedScenario(start)}, 0.0, 5.0))
        SkillTrainer(skill, {"env": {"config": {"address": sim.address}, "name": "PayingSim-v0"}}).train(5)
        assert ["1", '{"skill": "pay"}'] in [r[1].split(" ", 1) for r in records(sim, "Reset")]  # it ran
    assert skill.get_current_scenario_idx() == 1 and not skill.is_done_training()
    wait_for_free_cpus()


@pytest.fixture
def default_threads():
    """Torch at its default thread count (one per usable CPU), put back afterwards."""
    import torch

    threads = torch.get_num_threads()
    torch.set_num_threads(len(os.sched_getaffinity(0)))
    yield
    torch.set_num_threads(threads)


# user's choice -> (torch threads set before training, OMP_NUM_THREADS) -> threads while learning, after
LEARNER_THREADS = {
    "none: one per CPU given": (None, None, 1, "default"),
    "torch.set_num_threads": (3, None, 3, 3),
    "OMP_NUM_THREADS": (None, "2", "default", "default"),
}


@pytest.mark.parametrize("case", LEARNER_THREADS, ids=list(LEARNER_THREADS))
def test_learner_threads_fit_the_cpus_it_was_given(case, ray_local, trainer_sim, default_threads, small_ppo,
                                                   monkeypatch):
    import torch
    import threadprobe
    from kavrel.ray import coach

    chosen, omp, during, after = LEARNER_THREADS[case]
    default = torch.get_num_threads()
    during, after = [default if v == "default" else v for v in (during, after)]
    if chosen:
        torch.set_num_threads(chosen)
    if omp:
        monkeypatch.setenv("OMP_NUM_THREADS", omp)
    monkeypatch.setattr(coach, "KavrelCallbacks", threadprobe.ThreadProbe)
    threadprobe.SEEN.clear()
    skill = line_skill("threads", 1e9)
    SkillTrainer(skill, {"env": {"config": {"address": trainer_sim.address}, "name": ENV_ID}}).train(1)
    # The learner is this process's: every learning step was seen here.
    assert threadprobe.SEEN and set(threadprobe.SEEN) == {during}
    assert torch.get_num_threads() == after
    wait_for_free_cpus()


def test_learner_threads_are_restored_when_training_fails(ray_local, trainer_sim, default_threads, small_ppo):
    import torch

    default = torch.get_num_threads()
    skill = Actor(Skill, "no-curriculum", {"skill": "x"}, True)
    # Its curriculum fails after the first iteration.
    with pytest.raises(IndexError):
        SkillTrainer(skill, {"env": {"config": {"address": trainer_sim.address}, "name": ENV_ID}}).train(1)
    assert torch.get_num_threads() == default
    wait_for_free_cpus()


class ShownSpec(PolicySpec):
    def __repr__(self):
        return f"Spec({self.observation_space}, {self.action_space})"


def test_selector_trainer_over_two_trained_skills(ray_local, trainer_sim, small_learner, small_ppo, monkeypatch,
                                                  capsys):
    config = {"env": {"config": {"address": trainer_sim.address}, "name": ENV_ID}}
    children = []
    for child_id in ("left", "right"):
        # Built, saved and handed its checkpoint without iterations: quick, and all the selector needs.
        node = line_skill(child_id, -100)
        SkillTrainer(node, config).train(0)
        assert node.get_policy_checkpoint_dir()
        children.append(Skill(child_id, {"skill": child_id}))
    wait_for_free_cpus()
    capsys.readouterr()

    monkeypatch.setattr(selectorcoach, "PolicySpec", ShownSpec)
    selector = Actor(VariableOrderSelectorSkill, Skill("choose", {"skill": "choose"}), children, False)
    # (the children are the user's skill objects; their nodes above were trained)
    selector.add_scenario(Scenario({"start": FixedScenario(1)}, 0.0, -100))
    trainer = SelectorSkillTrainer(selector, config)
    assert trainer.policy_map_fn(None, None) is None
    trainer.train(4)  # done after the first iteration

    captured = capsys.readouterr()
    printed = captured.out.splitlines()
    assert "{'choose': Spec(None, 2), 'left': Spec(None, None), 'right': Spec(None, None)}" in printed
    assert "Train step :)" not in printed
    logged = log_lines(captured.err, "kavrel.ray.selectorcoach")
    checkpoint = selector.get_policy_checkpoint_dir()
    assert logged[:2] == ["[choose] Finished training ", f"[choose] Skill choose saved its checkpoint to {checkpoint}"]
    assert len(logged) == 3 and "RLlib wrote the progress files of skill choose" in logged[2]
    assert log_lines(captured.err, "kavrel.ray.trainhooks") == []  # its callbacks log nothing
    assert selector.is_done_training()
    # Its trained policy is reachable from the node, and acts.
    assert os.path.isdir(os.path.join(checkpoint, "policies", "default_policy"))
    action, _, _ = selector.get_policy().compute_single_action(np.array([1.0], np.float32))
    assert action in (0, 1)
    wait_for_free_cpus()


# ---------------------------------------------------------------- what training leaves behind

ACT_SCRIPT = textwrap.dedent("""
    import sys
    import gymnasium as gym
    import numpy as np
    import ray

    checkpoint, with_ray = sys.argv[1], sys.argv[2] == "ray"
    if with_ray:
        ray.init(num_cpus=1, include_dashboard=False, configure_logging=False)
    from kavrel.agent.skill import Skill

    skill = Skill("walk", None)
    skill.load_model(checkpoint)
    space = gym.spaces.Dict({"goal": gym.spaces.Discrete(5),
                             "pos": gym.spaces.Box(0.0, 4.0, (1,), np.float32)})
    obs = gym.spaces.flatten(space, {"goal": 4, "pos": np.array([1.0], np.float32)})
    assert skill.get_policy().observation_space.shape == obs.shape
    action, state_out, extra = skill.compute_single_action(obs)
    print("ACTED", int(action), ray.is_initialized(), flush=True)
""")


@pytest.fixture(scope="module")
def dict_checkpoint(ray_local):
    """A skill trained one small iteration on the Dict-observation simulator: its checkpoint."""
    mp = pytest.MonkeyPatch()
    import ray.rllib.algorithms.ppo as ppo
    from smallppo import SmallPPOConfig

    mp.setattr(ppo, "PPOConfig", SmallPPOConfig)
    try:
        with SimProcess("sims.dictline:DictLineSim") as sim:
            skill = line_skill("walk", -100)
            SkillTrainer(skill, {"env": {"config": {"address": sim.address}, "name": ENV_ID}}).train(1)
            wait_for_free_cpus()
    finally:
        mp.undo()
    return skill.get_policy_checkpoint_dir()


@pytest.mark.parametrize("with_ray", ["none", "ray"])
def test_checkpoint_loads_and_acts_in_a_fresh_process(dict_checkpoint, with_ray, tmp_path):
    """The checkpoint holds no handle of the run: a new process loads the policy
    (a Dict observation, flattened) and acts, without Ray and under a new Ray."""
    script = tmp_path / "act.py"
    script.write_text(ACT_SCRIPT)
    run = subprocess.run([sys.executable, str(script), dict_checkpoint, with_ray],
                         capture_output=True, text=True, timeout=300)
    acted = [line.split() for line in run.stdout.splitlines() if line.startswith("ACTED")]
    assert run.returncode == 0 and len(acted) == 1, run.stderr[-3000:]
    assert acted[0][1] in ("0", "1") and acted[0][2] == str(with_ray == "ray")


@pytest.mark.parametrize("check", [True, False])
def test_observation_check_switched_off_before_train_reaches_every_environment(check, ray_local, small_learner,
                                                                              monkeypatch, capsys):
    """Rollout and evaluation environments run in Ray workers, which import
    the environment's module afresh: the training script's setting reaches
    them. Every Step observation of the simulator does not fit its space."""
    import ray.rllib.algorithms.ppo as ppo
    from smallppo import ShortRunPPOConfig

    monkeypatch.setattr(ppo, "PPOConfig", ShortRunPPOConfig)
    monkeypatch.setattr(simenv, "CHECK_OBSERVATIONS", check)
    with SimProcess("sims.offset:OffsetSim") as sim:
        trainer = SkillTrainer(line_skill("cells", 1e9), {"env": {"config": {"address": sim.address}, "name": ENV_ID}})
        if check:
            with pytest.raises(Exception, match=r"Step returned an observation that does not fit the observation "
                                                r"space Discrete\(5, start=5\): the observation is [0-4], not in 5..9"):
                trainer.train(1)
        else:
            trainer.train(1)
            out, err = capsys.readouterr()
            assert "Train step :)" in out.splitlines()
            assert any(line.startswith("evaluation metrics: ") for line in log_lines(err, "kavrel.ray.trainhooks"))
    wait_for_free_cpus()


def test_a_box_action_policy_acts_within_bounds_once_unsquashed(ray_local, small_learner, small_ppo):
    """RLlib normalises a bounded Box action space: the trained policy acts in
    its own units, and RLlib's unsquash_action (as the README shows) turns
    them into the simulator's, inside Box(0, 10)."""
    from ray.rllib.utils.spaces.space_utils import unsquash_action

    with SimProcess("sims.pushing:PushSim") as sim:
        skill = line_skill("push", -100)
        SkillTrainer(skill, {"env": {"config": {"address": sim.address}, "name": ENV_ID}}).train(1)
        wait_for_free_cpus()
    loaded = Skill("push", {"skill": "push"})
    loaded.load_model(skill.get_policy_checkpoint_dir())
    space = loaded.get_policy().action_space
    assert space == gym.spaces.Box(0.0, 10.0, (1,), np.float32)
    raw = [loaded.compute_single_action(np.array([cell], np.float32))[0] for cell in (0.0, 2.0, 4.0) * 20]
    for action in raw:
        pushed = unsquash_action(action, space)
        assert space.contains(pushed.astype(np.float32))
        assert np.allclose(pushed, np.clip(5.0 * (action + 1.0), 0.0, 10.0))  # from [-1, 1] to [0, 10]


# ---------------------------------------------------------------- what ends a run, named

REFUSAL_SCRIPT = textwrap.dedent("""
    import sys
    import ray
    from ray.rllib.algorithms import ppo

    from smallppo import TinyEarlyEvaluationPPOConfig

    ppo.PPOConfig = TinyEarlyEvaluationPPOConfig
    ray.init(num_cpus=3, include_dashboard=False, configure_logging=False)
    from kavrel.agent.agent import Agent
    from kavrel.agent.scenario.FixedScenario import FixedScenario
    from kavrel.agent.scenario.Scenario import Scenario
    from kavrel.agent.skill import Skill

    skill = Skill("walk", {"goal": 1})
    skill.add_scenario(Scenario({"start": FixedScenario(0)}, 0.0, -1000))  # passed after the first iteration
    skill.add_scenario(Scenario({"start": FixedScenario(2)}, 0.0, 1000))
    agent = Agent({"env": {"strategy": "local", "config": {"address": sys.argv[1]}, "name": "LineSim-v0"}})
    agent.add_skill(skill)
    agent.train(3)
""")

def refused(call, text):
    return (r"SimulatorError: Simulator sim-[0-9a-f]{10} \(ADDRESS\): " + call + " failed with UNKNOWN: "
            r"Unexpected <class 'ValueError'>: " + text)


@pytest.mark.parametrize("refuse, quiet, line", [
    # the curriculum's next scenario, which RLlib sets in the rollout worker after the first iteration
    ("scenario:2", True, refused("SetScenario", "target out of range")),
    # the reward function, sent as each environment is made
    ("reward", False, refused("SetRewardFunc", "reward terms unknown: goal")),
    # the scenario handed to the evaluation environment before the first evaluation
    ("scenario@4", False, refused("SetScenario", "target out of range")),
    # not a simulator call's: RLlib refuses an observation in the rollout worker
    ("outside", False, r"ValueError: Observation \(\[15\.\] dtype=float32\) outside given space "
                       r"\(Box\(0\.0, 4\.0, \(1,\), float32\)\)!"),
])
def test_what_ends_a_run_is_named_on_its_last_line(refuse, quiet, line, tmp_path):
    """A refusal ends the run with status 1, and the run's last line names the
    error itself (not Ray's wrapper of it); the traceback follows unchanged."""
    script = tmp_path / "train.py"
    script.write_text(REFUSAL_SCRIPT)
    with SimProcess("sims.refusing:RefusingSim", env={"KAVREL_TEST_REFUSE": refuse}) as sim:
        env = dict(os.environ, RAY_DEDUP_LOGS="0")
        env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, env.get("PYTHONPATH")) if p)
        if quiet:
            env["KAVREL_LOG"] = "0"
        run = subprocess.run(default_signals([sys.executable, str(script), sim.address]), env=env,
                             capture_output=True, text=True, timeout=600)
    assert run.returncode == 1, run.stderr[-3000:]
    expected = re.compile("Unhandled exception of type " + line.replace("ADDRESS", re.escape(sim.address)))
    assert any(expected.fullmatch(out) for out in run.stdout.splitlines()), run.stdout[-3000:]
    assert "Traceback (most recent call last):" in run.stderr
    assert (" kavrel.ray.simenv " in run.stderr) is not quiet
    if refuse == "scenario:2":  # the run ended in the iteration that moved: nothing trained on after it
        assert [r[1] for r in records(sim, "SetScenario")] == ["0", "0"]
        assert "Train step :)" not in run.stdout
    if refuse == "scenario@4":
        assert "in evaluate" in run.stderr
    if refuse == "outside":
        assert "RayTaskError(ValueError)" in run.stderr


def test_train_batch_longer_than_rllibs_sample_timeout_still_trains(ray_local, small_learner, monkeypatch, capsys):
    """RLlib waits a fixed time for each rollout fragment (60 s; 4 s here) and
    then fails on the empty batch (KeyError 'obs'). A batch of 800 steps of
    10 ms outlasts that; the trainers sample it in short fragments."""
    import ray.rllib.algorithms.ppo as ppo
    from ray.rllib.execution import rollout_ops
    from smallppo import LongBatchPPOConfig

    monkeypatch.setattr(ppo, "PPOConfig", LongBatchPPOConfig)
    monkeypatch.setitem(rollout_ops.synchronous_parallel_sample.__kwdefaults__, "sample_timeout_s", 4.0)
    with SimProcess("sims.slow:PausedStepSim") as sim:
        skill = line_skill("slow", 1e9)
        SkillTrainer(skill, {"env": {"config": {"address": sim.address}, "name": ENV_ID}}).train(1)
    assert "Train step :)" in capsys.readouterr().out.splitlines()
    assert os.path.isdir(skill.get_policy_checkpoint_dir())
    wait_for_free_cpus()


def test_every_environment_starts_on_its_skills_task(ray_local, trainer_sim, small_ppo, capsys):
    """Two skills trained one after the other on one simulator: each run's
    environments (rollout and evaluation) get the skill's own scenario and
    reward function before any episode, once each."""
    config = {"env": {"config": {"address": trainer_sim.address}, "name": ENV_ID}}
    for skill_id, start in (("one", 1), ("two", 3)):
        since = len(trainer_sim.stdout_lines)
        skill = Actor(Skill, skill_id, {"skill": skill_id}, True)
        skill.add_scenario(Scenario({"start": FixedScenario(start)}, 0.0, 1000))
        trainer = SkillTrainer(skill, config)
        trainer.train(1)
        wait_for_free_cpus()
        resets = records(trainer_sim, "Reset", since)
        assert resets and {r[1] for r in resets} == {f'{start} {{"skill": "{skill_id}"}}'}
        rewards = records(trainer_sim, "SetRewardFunc", since)
        assert [json.loads(r[1]) for r in rewards] == [{"skill": skill_id}] * 2
        assert [r[1] for r in records(trainer_sim, "SetScenario", since)][:2] == [str(start)] * 2
        logged = log_lines(capsys.readouterr().err, "kavrel.ray.coach")
        checkpoint = skill.get_policy_checkpoint_dir()
        assert logged[0] == f"[{skill_id}] Skill {skill_id} saved its checkpoint to {checkpoint}"
        logdir = logged[1].rsplit(" to ", 1)[1]
        assert logged[1].startswith(f"[{skill_id}] RLlib wrote the progress files of skill {skill_id} ")
        assert os.path.isfile(os.path.join(logdir, "progress.csv")) and len(logged) == 2


def test_evaluation_runs_on_the_scenario_being_trained(ray_local, small_learner, monkeypatch, tmp_path, capsys):
    """One simulator per environment (the container strategy on the Docker
    stand-in): RLlib moves only the rollout environment to the curriculum's
    next scenario, and the evaluation environment's simulator gets it too,
    before the evaluation's first episode."""
    import ray.rllib.algorithms.ppo as ppo
    from smallppo import EarlyEvaluationPPOConfig
    from conftest import init_local_ray

    monkeypatch.setattr(ppo, "PPOConfig", EarlyEvaluationPPOConfig)
    kavrel_sim = os.path.join(os.path.dirname(sys.executable), "kavrel-sim")

    def container(body):
        settings = container_env(body)
        out = open(tmp_path / f"sim-{settings['PORT']}.out", "w")
        return subprocess.Popen([kavrel_sim, "sims.recorder:RecorderSim", "--no-historian"], cwd=TESTS, stdout=out,
                                env={**os.environ, **settings, "HOST": "127.0.0.1"})

    engine = DockerEngine(runner=container).start()
    ray_local.shutdown()
    init_local_ray(runtime_env={"env_vars": engine.env()})  # the registry actor reaches the engine
    try:
        skill = line_skill("walk", -100, 1000)  # passes its first scenario at once, never its second
        config = {"env": {"strategy": "docker", "config": {"image": "kavrel/test-sim"}, "name": ENV_ID}}
        SkillTrainer(skill, config).train(2)
        assert skill.get_current_scenario_idx() == 1
        wait_for_free_cpus()
    finally:
        ray_local.shutdown()
        engine.stop()
        init_local_ray()
    assert any(line.startswith("evaluation metrics: ") for line in log_lines(capsys.readouterr().err,
                                                                             "kavrel.ray.trainhooks"))

    def calls(path):
        return [line.split(" ", 2)[1:] for line in path.read_text().splitlines() if line.startswith("record ")]

    sims = sorted((calls(path) for path in tmp_path.glob("sim-*.out")), key=lambda c: sum(r[0] == "Reset" for r in c))
    assert len(sims) == 2 and all(c[0] == ["Make", ENV_ID] for c in sims)
    evaluation, rollout = sims  # the evaluation ran two short episodes, the rollouts many

    def starts(c, call):
        return [r[1].split(" ")[0] for r in c if r[0] == call]

    # The rollout simulator trained on cell 0, then (after the move) on cell 2.
    assert starts(rollout, "Reset")[0] == "0" and starts(rollout, "Reset")[-1] == "2"
    # The evaluation simulator started on cell 0 and was moved to cell 2 before it ran an episode.
    assert starts(evaluation, "SetScenario") == ["0", "2"]
    first_reset = next(i for i, r in enumerate(evaluation) if r[0] == "Reset")
    assert starts(evaluation[:first_reset], "SetScenario") == ["0", "2"]
    assert set(starts(evaluation, "Reset")) == {"2"}


# ---------------------------------------------------------------- interrupt and crash

CLEANUP_SCRIPT = textwrap.dedent("""
    import sys, time, types
    import ray
    ray.init(num_cpus=2, include_dashboard=False, configure_logging=False)
    from kavrel.ray import ending, envhub
    ending.time = types.SimpleNamespace(sleep=lambda seconds: print("pause", seconds, flush=True))
    ending.lend()  # as a train() call does
    managers = [envhub.EnvManager("docker", {"image": "kavrel/test-sim"}) for _ in range(2)]
    for manager in managers:
        manager.sim_mgr.create()
        manager.sim_mgr.create()
    print("READY", flush=True)
    if sys.argv[1] == "crash":
        raise ValueError("bad")
    while True:
        time.sleep(0.1)
""")


def test_interrupt_and_crash_stop_the_simulators_of_every_manager(tmp_path):
    script = tmp_path / "run.py"
    script.write_text(CLEANUP_SCRIPT)
    runs = {}
    with DockerEngine() as interrupted, DockerEngine() as crashed:
        for mode, engine in (("interrupt", interrupted), ("crash", crashed)):
            env = dict(os.environ, DOCKER_HOST=engine.docker_host, RAY_DEDUP_LOGS="0")
            env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, env.get("PYTHONPATH")) if p)
            runs[mode] = subprocess.Popen(default_signals([sys.executable, str(script), mode]), env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        proc = runs["interrupt"]
        line = proc.stdout.readline()
        while line and line.strip() != "READY":
            line = proc.stdout.readline()
        assert line.strip() == "READY", proc.stderr.read()
        proc.send_signal(signal.SIGINT)
        outputs = {mode: run.communicate(timeout=120) for mode, run in runs.items()}

        for mode, engine, status in (("interrupt", interrupted, 130), ("crash", crashed, 1)):
            out, err = outputs[mode]
            assert runs[mode].returncode == status, err
            assert "pause 10" in out.splitlines()
            started = {c.path.split("/")[-2] for c in engine.calls_to("POST", "/start")}
            stopped = {c.path.split("/")[-2] for c in engine.calls_to("POST", "/stop")}
            assert len(started) == 4 and stopped == started
        out, err = outputs["crash"]
        assert "Unhandled exception of type ValueError: bad" in out.splitlines()
        assert "Traceback (most recent call last):" in err and "ValueError: bad" in err
        assert "Interrupt caught, cleaning up the simulators" in outputs["interrupt"][1]


TWO_RUNS_SCRIPT = textwrap.dedent("""
    import os, signal, sys, time, types
    import ray
    ray.init(num_cpus=1, include_dashboard=False, configure_logging=False)
    from kavrel.ray import ending, envhub
    ending.time = types.SimpleNamespace(sleep=lambda seconds: print("pause", seconds, flush=True))
    hook = sys.excepthook  # Ray's own
    for run in range(2):
        ending.lend()  # as a train() call does
        manager = envhub.EnvManager("docker", {"image": "kavrel/test-sim"})
        manager.sim_mgr.create()
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(60)
        except KeyboardInterrupt:
            print("interrupted", run, flush=True)
        finally:
            manager.end()
            ending.give_back()
    print("given back:", signal.getsignal(signal.SIGINT) is signal.default_int_handler,
          sys.excepthook is hook, flush=True)
""")


def test_each_interrupted_run_of_a_process_cleans_up(tmp_path):
    """A notebook's second run interrupted in the same process runs its
    clean-up and says so, as the first did; the cell gets its KeyboardInterrupt."""
    script = tmp_path / "runs.py"
    script.write_text(TWO_RUNS_SCRIPT)
    with DockerEngine() as engine:
        env = dict(os.environ, DOCKER_HOST=engine.docker_host, RAY_DEDUP_LOGS="0")
        env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, env.get("PYTHONPATH")) if p)
        run = subprocess.run(default_signals([sys.executable, str(script)]), env=env, capture_output=True,
                             text=True, timeout=300)
        assert run.returncode == 0, run.stderr[-3000:]
        out = run.stdout.splitlines()
        assert [line for line in out if line != "pause 10"] == ["interrupted 0", "interrupted 1", "given back: True True"]
        assert out.count("pause 10") == 2
        assert log_lines(run.stderr, "kavrel.ray.ending").count("Interrupt caught, cleaning up the simulators") == 2
        started = {c.path.split("/")[-2] for c in engine.calls_to("POST", "/start")}
        stopped = {c.path.split("/")[-2] for c in engine.calls_to("POST", "/stop")}
        assert len(started) == 2 and stopped == started


SLOW_STOP_SCRIPT = textwrap.dedent("""
    import time, types
    import ray
    ray.init(num_cpus=1, include_dashboard=False, configure_logging=False)
    from kavrel.ray import ending, envhub
    ending.time = types.SimpleNamespace(sleep=lambda seconds: print("pause", round(seconds), flush=True))
    ending.lend()  # as a train() call does
    manager = envhub.EnvManager("docker", {"image": "kavrel/test-sim"})
    manager.sim_mgr.create()
    print("READY", flush=True)
    while True:
        time.sleep(0.1)
""")


def ignores_sigterm(pid):
    with open(f"/proc/{pid}/status") as status:
        ignored = int(next(line for line in status if line.startswith("SigIgn:")).split()[1], 16)
    return bool(ignored & (1 << (signal.SIGTERM - 1)))


def test_a_registry_that_stops_slowly_is_waited_for_while_ray_lives(tmp_path):
    """Docker gives a simulator that ignores SIGTERM 10 s before it kills it:
    the registry's stop takes that long, Ray is not taken as gone for it, and
    the pause after it keeps the ending within its grace period."""
    stubborn = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(600)"
    script = tmp_path / "run.py"
    script.write_text(SLOW_STOP_SCRIPT)
    with DockerEngine(runner=lambda body: subprocess.Popen([sys.executable, "-c", stubborn])) as engine:
        env = dict(os.environ, DOCKER_HOST=engine.docker_host, RAY_DEDUP_LOGS="0")
        proc = subprocess.Popen(default_signals([sys.executable, str(script)]), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        while line and line.strip() != "READY":
            line = proc.stdout.readline()
        assert line, proc.communicate()[1][-3000:]
        [container] = engine.containers()
        wait_until(lambda: ignores_sigterm(container.proc.pid), "ignoring SIGTERM")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 143, err[-3000:]
        [pause] = [int(line.split()[1]) for line in out.splitlines() if line.startswith("pause ")]
        assert 0 < pause < 10  # the registry's 10 s came out of the pause
        assert log_lines(err, "kavrel.ray.ending") == ["Termination requested, cleaning up the simulators"]
        assert len(engine.calls_to("POST", "/stop")) == 1  # by the registry, with Docker's 10 s
        assert engine.containers() == []


GROUP_SCRIPT = textwrap.dedent("""
    import ray
    from ray.rllib.algorithms import ppo

    from smallppo import TinyPPOConfig

    ppo.PPOConfig = TinyPPOConfig
    ray.init(num_cpus=3, include_dashboard=False, configure_logging=False)
    from kavrel.agent.agent import Agent
    from kavrel.agent.scenario.FixedScenario import FixedScenario
    from kavrel.agent.scenario.Scenario import Scenario
    from kavrel.agent.skill import Skill

    skill = Skill("walk", {"goal": 1})
    skill.add_scenario(Scenario({"start": FixedScenario(0)}, 0.0, 1000))  # never reached
    agent = Agent({"env": {"strategy": "docker", "config": {"image": "kavrel/test-sim"}, "name": "LineSim-v0"}})
    agent.add_skill(skill)
    try:
        agent.train(1000)
    finally:
        print("finally ran", flush=True)
""")


@pytest.mark.parametrize("sig, status, line", [
    (signal.SIGINT, 130, "Interrupt caught, cleaning up the simulators"),  # Ctrl-C in the terminal
    (signal.SIGTERM, 143, "Termination requested, cleaning up the simulators"),
    (signal.SIGHUP, 129, "Hang-up received, cleaning up the simulators"),
], ids=["sigint", "sigterm", "sighup"])
@pytest.mark.parametrize("phase", ["build", "training"])
def test_a_signal_to_the_process_group_ends_the_run(phase, sig, status, line, tmp_path):
    """`timeout 60 python train.py` (SIGTERM) or a closed terminal (SIGHUP)
    signals the whole group: Ray's own processes and the registry end at once.
    Whether the containers the run launched (on the Docker stand-in) still
    wait to serve (the algorithm being built) or train, each is stopped and
    removed, the script's finally block runs and the run ends with the
    signal's status."""
    kavrel_sim = os.path.join(os.path.dirname(sys.executable), "kavrel-sim")
    module = "sims.slow_start:LineSim" if phase == "build" else "sims.line:LineSim"
    sims = []

    def container(body):
        settings = container_env(body)
        sims.append(subprocess.Popen([kavrel_sim, module, "--no-historian"], cwd=TESTS,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env={**os.environ, **settings, "HOST": "127.0.0.1"}))
        return sims[-1]

    script = tmp_path / "train.py"
    script.write_text(GROUP_SCRIPT)
    with DockerEngine(runner=container) as engine:
        env = dict(os.environ, DOCKER_HOST=engine.docker_host, RAY_DEDUP_LOGS="0")
        env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, env.get("PYTHONPATH")) if p)
        proc = subprocess.Popen(default_signals([sys.executable, str(script)]), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            if phase == "build":  # both simulators launched, neither serving for a minute
                wait_until(lambda: len(engine.calls_to("POST", "/start")) == 2 or proc.poll() is not None,
                           "two containers started", timeout=300)
            else:
                out = proc.stdout.readline()
                while out and out.strip() != "Train step :)":
                    out = proc.stdout.readline()
            assert proc.poll() is None, proc.communicate()[1][-3000:]
            os.killpg(proc.pid, sig)
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
        assert proc.returncode == status, err[-3000:]
        assert "finally ran" in out.splitlines()
        started = {c.path.split("/")[-2] for c in engine.calls_to("POST", "/start")}
        stopped = {c.path.split("/")[-2] for c in engine.calls_to("POST", "/stop")}
        removed = {c.path.split("/")[-1].split("?")[0] for c in engine.calls_to("DELETE")}
        assert len(started) == 2 and stopped == removed and len(stopped) == 2
        assert all(sim.poll() is not None for sim in sims)
    lines = log_lines(err, "kavrel.ray.ending")
    assert line in lines
    # Where Ray's processes are gone (SIGTERM and SIGHUP end them, Ray's ignore SIGINT), the containers were
    # found by the run's label, each named with the engine in use; otherwise the registry stopped them.
    named = re.findall(r"^Stopped simulator (sim-[0-9a-f]{10}) without its registry: container \1 \(Docker Engine at "
                       + re.escape(f"DOCKER_HOST={engine.docker_host})") + "$", "\n".join(lines), re.M)
    assert sorted(named) == (sorted(stopped) if sig != signal.SIGINT else [])
    assert "Failed to connect to GCS" not in err and "Traceback" not in err, err[-3000:]


# ---------------------------------------------------------------- how a training run ends

TRAINING_SCRIPT = textwrap.dedent("""
    import sys
    import ray
    from ray._private import state
    from ray.rllib.algorithms import ppo

    from smallppo import TinyPPOConfig

    ppo.PPOConfig = TinyPPOConfig
    ray.init(num_cpus=3, include_dashboard=False, configure_logging=False)
    from kavrel.agent.agent import Agent
    from kavrel.agent.scenario.FixedScenario import FixedScenario
    from kavrel.agent.scenario.Scenario import Scenario
    from kavrel.agent.skill import Skill

    address, iterations, deadline = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    skill = Skill("walk", {"goal": 1})
    skill.add_scenario(Scenario({"start": FixedScenario(0)}, 0.0, 1000))  # never reached
    settings = {"address": address}
    if deadline != "-":
        settings["call_timeout_s"] = float(deadline)
    agent = Agent({"env": {"strategy": "local", "config": settings, "name": "LineSim-v0"}})
    agent.add_skill(skill)
    agent.train(iterations)
    alive = sorted(a["ActorClassName"] for a in state.actors().values() if a["State"] == "ALIVE")
    print("alive actors:", alive, flush=True)
""")


def sim_ids(text):
    return set(re.findall(r"kavrel\.ray\.simenv \[(sim-[0-9a-f]{10})\] Awaiting Simulator to be ready", text))


@pytest.mark.parametrize("case, fault, iterations, deadline, status, last", [
    # a normal end: the registry actor is gone, each simulator stopped once
    ("finished", "none:0", 2, "-", 0, r"^alive actors: \['Skill'\]$"),
    # Ctrl-C while the main thread is inside algo.train(), blocked in ray.get
    ("interrupted", "none:0", 1000, "-", 130, None),
    # SIGTERM there (a scheduler, docker stop): the same clean-up; Ray's own
    # handling would end the run with SIGABRT 3 s after the signal
    ("terminated", "none:0", 1000, "-", 143, None),
    # the simulator's process dies mid-training
    ("killed", "exit:150", 1000, "-", 1,
     r"^kavrel\.ray\.simenv\.SimulatorError: Simulator sim-[0-9a-f]{10} \(ADDRESS\): Step failed with "
     r"UNAVAILABLE: \S"),
    # the simulator stops answering mid-training: the call deadline ends the run
    ("frozen", "freeze:150", 1000, "5", 1,
     r"^kavrel\.ray\.simenv\.SimulatorError: Simulator sim-[0-9a-f]{10} \(ADDRESS\): Step failed with "
     r"DEADLINE_EXCEEDED: Deadline Exceeded \(call deadline 5\.0 s, launch setting call_timeout_s\)$"),
])
def test_how_a_training_run_ends(case, fault, iterations, deadline, status, last, tmp_path):
    script = tmp_path / "train.py"
    script.write_text(TRAINING_SCRIPT)
    with SimProcess("sims.faulty:FaultySim", env={"KAVREL_TEST_FAULT": fault}) as sim:
        env = dict(os.environ, RAY_DEDUP_LOGS="0")
        env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, env.get("PYTHONPATH")) if p)
        proc = subprocess.Popen(default_signals([sys.executable, str(script), sim.address, str(iterations), deadline]),
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if case in ("interrupted", "terminated"):
            line = proc.stdout.readline()
            while line and line.strip() != "Train step :)":
                line = proc.stdout.readline()
            assert line, proc.communicate()[1]
            proc.send_signal(signal.SIGINT if case == "interrupted" else signal.SIGTERM)
        out, err = proc.communicate(timeout=600)
    assert proc.returncode == status, err[-3000:]
    started = sim_ids(err)
    assert len(started) == 2  # the rollout and the evaluation environment
    if last is not None:
        stream = out if status == 0 else err
        assert re.search(last.replace("ADDRESS", re.escape(sim.address)), stream.strip().splitlines()[-1])
    if case == "finished":
        # Stopped once each (the environment's close, then the trainer's stop-all, which is silent for it).
        stops = re.findall(r"kavrel\.ray\.simregistry \[(sim-[0-9a-f]{10})\] Stopping sim$", err, re.M)
        assert sorted(stops) == sorted(started)
        assert " not found" not in err
    if case in ("interrupted", "terminated"):
        # Every simulator was stopped before the process ended.
        assert ("Interrupt caught, cleaning up the simulators" if case == "interrupted" else
                "Termination requested, cleaning up the simulators") in log_lines(err, "kavrel.ray.ending")
        assert "SIGTERM received" not in err  # Ray's C handler, which arms the abort, never ran
        stops = set(re.findall(r"kavrel\.ray\.simregistry \[(sim-[0-9a-f]{10})\] Stopping sim$", err, re.M))
        assert stops == started
    if status == 1:
        assert "Unhandled exception of type SimulatorError: Simulator sim-" in out
        # The original error stays chained: Ray's error carrying grpc's.
        assert "RayTaskError(AioRpcError)" in err and "The above exception was the direct cause" in err
