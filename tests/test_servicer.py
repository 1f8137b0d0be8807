"""The simulator side: contract, transition record, servicer over a real
grpc.aio server on 127.0.0.1, and the entry program in subprocesses."""

import asyncio
import inspect
import signal
import socket
import threading
import typing

import grpc
import gymnasium as gym
import numpy as np
import pytest
from gymnasium.envs.registration import EnvSpec

from simfixtures import ServedSim, SimProcess, recording_double, sink_in_place

from kavrel.grpc.server import simgateway
from kavrel.grpc.server.simbase import ServerKavrel
from kavrel.grpc.server.stepstate import State
from kavrel.proto.kavrel.v1 import main_pb2 as pb

OPERATIONS = ["Make", "ObservationSpaceInfo", "ActionSpaceInfo", "ActionSpaceSample", "Reset", "Step", "Close",
              "SetScenario", "GetScenario", "SetRewardFunc"]


def encode(value):
    return simgateway.Serializer.serialize(value)


# ---------------------------------------------------------------- test doubles


class RecordingSink:
    """Step publisher stand-in: keeps the records it is handed, in one event
    list shared with ProbeSim so that the order of both can be checked."""

    built = []

    def __init__(self, is_enabled=True):
        self.is_enabled = is_enabled
        self.events = []
        RecordingSink.built.append(self)

    def add_item(self, item):
        assert list(item) == ["method", "category", "data"]
        self.events.append((item["method"], item["category"], item["data"]))

    def records(self):
        return [e for e in self.events if e[0] != "sim"]


class ProbeSim(ServerKavrel):
    """Answers from `results` (a value, or a callable given the argument);
    raises for the operations named in `fail`; logs ("sim", name, argument)."""

    def __init__(self):
        self.events = []
        self.fail = set()
        self.gate = None  # an asyncio.Event that Step waits on, when set
        self.results = {
            "Make": lambda env_id: EnvSpec(id=env_id or "probe"),
            "ObservationSpaceInfo": gym.spaces.Box(low=0.0, high=1.0, shape=(2,), dtype=np.float32),
            "ActionSpaceInfo": gym.spaces.Discrete(3),
            "ActionSpaceSample": 3,
            "Reset": (100, {"episode": 1}),
            "Step": lambda action: (action * 10, float(action) / 2, action == 2, False, {"seen": action}),
            "Close": "ignored",
            "SetScenario": "ignored",
            "GetScenario": None,
            "SetRewardFunc": "ignored",
            "GetRewardFunc": pb.Stringified(value='{"goal": 1}'),
        }

    def _answer(self, name, arg=None):
        self.events.append(("sim", name, arg))
        if name in self.fail:
            raise RuntimeError(f"{name} failed in the simulator")
        result = self.results[name]
        return result(arg) if callable(result) else result

    async def Make(self, env_id):
        return self._answer("Make", env_id)

    async def ObservationSpaceInfo(self):
        return self._answer("ObservationSpaceInfo")

    async def ActionSpaceInfo(self):
        return self._answer("ActionSpaceInfo")

    async def ActionSpaceSample(self):
        return self._answer("ActionSpaceSample")

    async def Reset(self):
        return self._answer("Reset")

    async def Step(self, action):
        if self.gate is not None:
            self.events.append(("sim", "Step waits", action))
            await self.gate.wait()
        return self._answer("Step", action)

    async def Close(self):
        return self._answer("Close")

    async def SetScenario(self, scenario):
        return self._answer("SetScenario", scenario)

    async def GetScenario(self):
        return self._answer("GetScenario")

    async def SetRewardFunc(self, reward_func):
        return self._answer("SetRewardFunc", reward_func)

    async def GetRewardFunc(self):
        return self._answer("GetRewardFunc")


# A simulator that keeps to the contract's ten operations.
NoRewardGetter = type("NoRewardGetter", (ServerKavrel,),
                      {name: ProbeSim.__dict__[name] for name in OPERATIONS + ["__init__", "_answer"]})


@pytest.fixture
def probe():
    with ServedSim(ProbeSim, sink=RecordingSink) as served:
        served.sim.events = served.servicer._eventsink.events
        yield served


def failure(call):
    with pytest.raises(grpc.RpcError) as err:
        call()
    assert err.value.code() == grpc.StatusCode.UNKNOWN
    return err.value.details()


def state_of(served):
    return served.stub.State(pb.StateRequest())


# ---------------------------------------------------------------- contract


def test_contract_is_abstract_over_ten_coroutine_operations():
    with pytest.raises(TypeError) as err:
        ServerKavrel()
    assert all(name in str(err.value) for name in OPERATIONS)
    for name in OPERATIONS:
        op = getattr(ServerKavrel, name)
        assert op.__isabstractmethod__
        assert asyncio.iscoroutinefunction(op)
        if name != "Make":
            assert inspect.iscoroutinefunction(op)
    assert ServerKavrel.Step.__annotations__["return"].__args__[1:4] == (typing.SupportsFloat, bool, bool)
    assert ServerKavrel.Make.__annotations__ == {"env_id": str, "return": EnvSpec}


@pytest.mark.parametrize("missing", ["Make", "Step", "SetRewardFunc"])
def test_contract_refuses_a_subclass_missing_one_operation(missing):
    ops = {name: getattr(ProbeSim, name) for name in OPERATIONS if name != missing}
    partial = type("Partial", (ServerKavrel,), ops)
    with pytest.raises(TypeError, match=missing):
        partial()
    with pytest.raises(TypeError, match=missing):
        simgateway.ServerProxy(partial)


def test_base_operations_are_empty_and_make_checks_its_argument():
    class Calls(ProbeSim):
        async def Step(self, action):
            return await super().Step(action), await ServerKavrel.Step(self, action)

    async def main():
        sim = Calls()
        sim.results["Step"] = "from probe"
        results = [await getattr(ServerKavrel, name)(sim, *([None] if name in ("Step", "SetScenario",
                                                                              "SetRewardFunc") else []))
                   for name in OPERATIONS if name != "Make"]
        return results, await ServerKavrel.Make(sim, "x"), await ServerKavrel.Make(sim, None), await sim.Step(1)

    results, made, made_none, stepped = asyncio.run(main())
    assert results == [None] * 9 and made is None and made_none is None
    assert stepped == ("from probe", None)
    with pytest.raises(TypeError, match="env_id.*str.*int"):
        ServerKavrel.Make(ProbeSim(), 5)  # at the call, before any coroutine exists


# ---------------------------------------------------------------- transition record


def test_state_record_shifts_the_newer_pair_into_the_older():
    s = State()
    assert vars(s) == dict.fromkeys(["state", "action", "reward", "action_next", "state_next"])
    assert list(vars(State(1, 2, 3, 4, 5)).items()) == [("state", 1), ("action", 2), ("reward", 3),
                                                        ("action_next", 4), ("state_next", 5)]
    s = State(state="o0", action=None, reward=None)
    seen = []
    for k in (1, 2, 3):
        assert s.update(f"o{k}", f"a{k}", f"r{k}") is None
        seen.append((s.state, s.action, s.reward, s.state_next, s.action_next))
    assert seen == [(None, None, "r1", "o1", "a1"), ("o1", "a1", "r2", "o2", "a2"), ("o2", "a2", "r3", "o3", "a3")]
    s.update(None, None, None)
    assert (s.state, s.reward, s.state_next) == ("o3", None, None)
    with pytest.raises(TypeError):
        s.update(1, 2)
    with pytest.raises(TypeError):
        State(1, 2, 3, 4, 5, 6)


# ---------------------------------------------------------------- servicer construction and arity


def test_servicer_builds_simulator_publisher_and_empty_record():
    RecordingSink.built.clear()
    with sink_in_place(RecordingSink):
        made = []
        proxy = simgateway.ServerProxy(lambda: made.append(1) or "a simulator", "not checked")
        with pytest.raises(TypeError, match="Make"):
            simgateway.ServerProxy(type("Partial", (ServerKavrel,), {}), True)
    assert proxy._server_impl == "a simulator" and made == [1]
    assert len(RecordingSink.built) == 1 and RecordingSink.built[0].is_enabled == "not checked"
    assert vars(proxy._state) == dict.fromkeys(["state", "action", "reward", "action_next", "state_next"])


HANDLERS = ["State", "Make", "ObservationSpaceInfo", "ActionSpaceInfo", "ActionSpaceSample", "Reset", "Step",
            "Close", "SetScenario", "GetScenario", "SetRewardFunc", "GetRewardFunc"]


def test_handlers_bind_exactly_three_arguments_and_run_nothing_at_the_call():
    with sink_in_place(RecordingSink):
        proxy = simgateway.ServerProxy(ProbeSim)
    assert [name for name in vars(simgateway.ServerProxy) if name in HANDLERS] == HANDLERS
    for name in HANDLERS:
        handler = getattr(proxy, name)
        assert (inspect.isasyncgenfunction if name == "Step" else inspect.iscoroutinefunction)(handler)
        with pytest.raises(TypeError):
            handler(pb.ResetRequest())
        with pytest.raises(TypeError):
            handler(pb.ResetRequest(), None, None)
        pending = handler(req_it=iter(()), _=None) if name == "Step" else handler(req=pb.ResetRequest(), _=None)
        if name == "Step":
            asyncio.run(pending.aclose())
        else:
            pending.close()
    assert proxy._eventsink.events == [] and proxy._server_impl.events == []


def test_handle_log_hands_one_record_and_checks_its_texts():
    with sink_in_place(RecordingSink):
        proxy = simgateway.ServerProxy(ProbeSim)
    message = pb.MakeRequest(envId="x")
    assert proxy._handle_log("Make", "req", message) is None
    proxy._handle_log(None, None, None)
    assert proxy._eventsink.events == [("Make", "req", message), (None, None, None)]
    for args, name in [((1, "req", None), "attr"), (("Make", b"req", None), "category")]:
        with pytest.raises(TypeError, match=f'"{name}".*str'):
            proxy._handle_log(*args)


@pytest.mark.parametrize("replaced", [None, "subclasses", "_handle_log", "add_item"])
def test_step_hands_its_records_to_whatever_is_in_place(replaced):
    if replaced == "subclasses":  # neither replaces a method: the records still reach the real sink
        class Sink(simgateway.HistorianSink):
            pass

        class Proxy(simgateway.ServerProxy):
            pass

        with sink_in_place(Sink):
            proxy = Proxy(ProbeSim, False)
    else:
        proxy = simgateway.ServerProxy(ProbeSim, False)  # the real sink, publisher off
    seen = []
    if replaced == "_handle_log":
        proxy._handle_log = lambda method, category, obj: seen.append((method, category, obj))
    elif replaced == "add_item":
        proxy._eventsink.add_item = lambda item: seen.append((item["method"], item["category"], item["data"]))
    request = pb.StepRequest(action=encode(1))

    async def requests():
        yield request

    async def step():
        return [reply async for reply in proxy.Step(requests(), None)]

    [reply] = asyncio.run(step())
    if replaced in (None, "subclasses"):
        assert proxy._eventsink.items_processed == 2 and seen == []
    else:
        assert seen == [("Step", "req", request), ("Step", "res", reply)]
        assert proxy._eventsink.items_processed == 0


# ---------------------------------------------------------------- unary handlers over gRPC


SCENARIO_REQUEST = pb.SetScenarioRequest(
    scenario=pb.Scenario(spaces={"start": pb.Space(constant=pb.SpaceConstant(constant=pb.DataType(int32=2)))}))
REWARD_REQUEST = pb.SetRewardFuncRequest(value=pb.Stringified(value='{"goal": 4}'))


class ChoiceScenario:
    def __init__(self, n):
        self.space = gym.spaces.Discrete(n)


class StartScenario:
    """Read by the codec as a scenario: "Scenario" in its type text, entries in `state`."""

    def __init__(self):
        self.state = {"start": ChoiceScenario(3)}


def _space_kind(kind):
    return lambda reply: reply.result.WhichOneof("kind") == kind


@pytest.mark.parametrize("method, request_, results, sim_arg, check", [
    ("Make", pb.MakeRequest(envId="cart-v1"), {}, "cart-v1",
     lambda reply: reply.spec == encode(EnvSpec(id="cart-v1"))),
    ("Make", pb.MakeRequest(envId=""), {}, "",
     lambda reply: reply.spec == encode(EnvSpec(id="probe"))),
    ("ObservationSpaceInfo", pb.ObservationSpaceInfoRequest(), {}, None, _space_kind("box")),
    ("ObservationSpaceInfo", pb.ObservationSpaceInfoRequest(), {"ObservationSpaceInfo": gym.spaces.Discrete(4)},
     None, _space_kind("discrete")),
    ("ActionSpaceInfo", pb.ActionSpaceInfoRequest(), {}, None,
     lambda reply: _space_kind("discrete")(reply) and reply.result.discrete.n == 3),
    ("ActionSpaceSample", pb.ActionSpaceSampleRequest(), {}, None,
     lambda reply: list(reply.action) == [pb.DataType(int32=3)]),
    ("ActionSpaceSample", pb.ActionSpaceSampleRequest(), {"ActionSpaceSample": [1, 2]}, None,
     lambda reply: list(reply.action) == [encode([1, 2])]),
    ("Close", pb.CloseRequest(), {}, None, lambda reply: reply == pb.CloseResponse()),
    ("SetScenario", SCENARIO_REQUEST, {}, SCENARIO_REQUEST, lambda reply: reply == pb.SetScenarioResponse()),
    ("GetScenario", pb.GetScenarioRequest(), {}, None,
     lambda reply: reply.HasField("scenario") and reply.scenario == pb.Scenario()),
    ("GetScenario", pb.GetScenarioRequest(), {"GetScenario": StartScenario()}, None,
     lambda reply: reply.scenario.spaces["start"].discrete.n == 3),
    ("SetRewardFunc", REWARD_REQUEST, {}, REWARD_REQUEST, lambda reply: reply == pb.SetRewardFuncResponse()),
    ("GetRewardFunc", pb.GetRewardFuncRequest(), {}, None,
     lambda reply: reply.value == pb.Stringified(value='{"goal": 1}')),
])
def test_unary_handler_answers_and_hands_over_request_then_response(probe, capsys, method, request_, results,
                                                                    sim_arg, check):
    probe.sim.results.update(results)
    before = vars(probe.servicer._state).copy()
    reply = getattr(probe.stub, method)(request_)
    assert check(reply)
    events = probe.servicer._eventsink.events
    assert events == [(method, "req", request_), ("sim", method, sim_arg), (method, "res", reply)]
    assert type(events[0][2]) is type(request_)  # the message itself, as received
    assert vars(probe.servicer._state) == before
    assert capsys.readouterr().out.count("SetRewardFunc\n") == (method == "SetRewardFunc")


@pytest.mark.parametrize("method, request_, results, fail, text", [
    ("Make", pb.MakeRequest(envId="x"), {}, {"Make"}, "Make failed in the simulator"),
    # Make's result is an environment specification or the call fails naming what it was.
    ("Make", pb.MakeRequest(envId="x"), {"Make": gym.spaces.Discrete(2)}, set(),
     "TypeError'>: ProbeSim.Make must return a gymnasium EnvSpec, not Discrete: Discrete(2)"),
    ("Make", pb.MakeRequest(envId="x"), {"Make": None}, set(),
     "ProbeSim.Make must return a gymnasium EnvSpec, not NoneType: None"),
    ("Make", pb.MakeRequest(envId="x"), {"Make": {"id": "x"}}, set(),
     "ProbeSim.Make must return a gymnasium EnvSpec, not dict: {'id': 'x'}"),
    ("ObservationSpaceInfo", pb.ObservationSpaceInfoRequest(), {"ObservationSpaceInfo": None}, set(),
     "ProbeSim.ObservationSpaceInfo must return a gymnasium Space, not NoneType: None"),
    ("ActionSpaceInfo", pb.ActionSpaceInfoRequest(), {"ActionSpaceInfo": 7}, set(),
     "ProbeSim.ActionSpaceInfo must return a gymnasium Space, not int: 7"),
    ("Close", pb.CloseRequest(), {}, {"Close"}, "Close failed"),
    ("GetScenario", pb.GetScenarioRequest(), {"GetScenario": gym.spaces.Discrete(2)}, set(), ""),
    ("GetRewardFunc", pb.GetRewardFuncRequest(), {"GetRewardFunc": '{"goal": 1}'}, set(), ""),
    ("SetRewardFunc", REWARD_REQUEST, {}, {"SetRewardFunc"}, "SetRewardFunc failed"),
    ("Reset", pb.ResetRequest(), {"Reset": (1,)}, set(),
     "ProbeSim.Reset must return (observation, info), not a tuple of 1 value: (1,)"),
    ("Reset", pb.ResetRequest(), {"Reset": (1, {}, 3)}, set(),
     "ProbeSim.Reset must return (observation, info), not a tuple of 3 values: (1, {}, 3)"),
    ("Reset", pb.ResetRequest(), {"Reset": None}, set(), "ProbeSim.Reset must return (observation, info), not NoneType"),
])
def test_failed_handler_hands_over_only_the_request_and_the_server_goes_on(probe, capsys, method, request_, results,
                                                                          fail, text):
    probe.stub.Reset(pb.ResetRequest())
    probe.stub.Step(iter([pb.StepRequest(action=encode(1))])).next()
    del probe.servicer._eventsink.events[:]
    probe.sim.results.update(results)
    probe.sim.fail = fail
    before = vars(probe.servicer._state).copy()

    assert text in failure(lambda: getattr(probe.stub, method)(request_))
    events = probe.servicer._eventsink.events
    assert [e[:2] for e in events] == [(method, "req"), ("sim", method)]
    assert vars(probe.servicer._state) == before
    if method == "SetRewardFunc":
        assert capsys.readouterr().out.count("SetRewardFunc\n") == 1
    assert list(probe.stub.ActionSpaceSample(pb.ActionSpaceSampleRequest()).action) == [encode(3)]


def test_a_long_result_is_cut_short_in_the_make_error(probe):
    probe.sim.results["Make"] = {"id": "x", "n": "y" * 300}
    text = failure(lambda: probe.stub.Make(pb.MakeRequest(envId="x")))
    assert text.endswith("not dict: {'id': 'x', 'n': '" + "y" * 182 + "...")


@pytest.mark.parametrize("method, request_, results, fail, error", [
    ("Make", pb.MakeRequest(envId="x"), {}, {"Make"}, "RuntimeError: Make failed in the simulator"),
    ("Make", pb.MakeRequest(envId="x"), {"Make": None}, set(), "TypeError: ProbeSim.Make must return"),
    ("ObservationSpaceInfo", pb.ObservationSpaceInfoRequest(), {}, {"ObservationSpaceInfo"},
     "RuntimeError: ObservationSpaceInfo failed in the simulator"),
    ("Reset", pb.ResetRequest(), {"Reset": (object(), {})}, set(),
     "ValueError: ProbeSim.Reset returned an observation that the wire cannot carry: [Serializer] Unsupported"),
    ("Step", None, {}, {"Step"}, "RuntimeError: Step failed in the simulator"),
    ("Step", None, {"Step": lambda action: (1, 2)}, set(), "TypeError: ProbeSim.Step must return (observation, "),
])
def test_a_failed_call_is_told_to_on_failure_and_still_fails(probe, method, request_, results, fail, error):
    told = []
    probe.servicer.on_failure = lambda name, exc: told.append((name, f"{type(exc).__name__}: {exc}"))
    probe.stub.Reset(pb.ResetRequest())
    assert told == []  # nothing for a call that succeeds
    probe.sim.results.update(results)
    probe.sim.fail = fail
    if method == "Step":
        call = lambda: next(probe.stub.Step(iter([pb.StepRequest(action=encode(1))] * 2)))
    else:
        call = lambda: getattr(probe.stub, method)(request_)
    details = failure(call)
    assert [name for name, _ in told] == [method] and told[0][1].startswith(error)
    assert told[0][1].split(": ", 1)[1] in details


def test_on_failure_that_raises_leaves_the_call_failing_as_before(probe, monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)

    def broken(name, exc):
        raise KeyError("hook")

    probe.servicer.on_failure = broken
    probe.sim.fail = {"Close"}
    assert "Close failed in the simulator" in failure(lambda: probe.stub.Close(pb.CloseRequest()))
    assert [type(u.exc_value) for u in unraisable] == [KeyError] and unraisable[0].object is broken
    assert list(probe.stub.ActionSpaceSample(pb.ActionSpaceSampleRequest()).action) == [encode(3)]


def test_reset_replaces_the_record_before_encoding(probe):
    unencodable = object()
    probe.sim.results["Reset"] = (unencodable, {})
    assert "Unsupported" in failure(lambda: probe.stub.Reset(pb.ResetRequest()))
    assert probe.servicer._state.state is unencodable
    assert [e[:2] for e in probe.servicer._eventsink.events] == [("Reset", "req"), ("sim", "Reset")]


def test_get_reward_func_without_the_simulator_operation():
    with ServedSim(NoRewardGetter, sink=RecordingSink) as served:
        assert "GetRewardFunc" in failure(lambda: served.stub.GetRewardFunc(pb.GetRewardFuncRequest()))
        assert served.servicer._eventsink.events == [("GetRewardFunc", "req", pb.GetRewardFuncRequest())]


STEP_FORM = "(observation, reward, terminated, truncated, info)"
GRAPH = gym.spaces.GraphInstance(np.zeros((2, 1), np.float32), None, np.array([[0, 1]]))


def _plain(name):
    """ProbeSim with the operation `name` written as a plain def."""
    def operation(self, *args):
        return self._answer(name, *args)

    return type("PlainSim", (ProbeSim,), {name: operation})


@pytest.mark.parametrize("sim, method, result, details", [
    # A result of the wrong form names the method and the form the contract gives it.
    (ProbeSim, "Step", (1, 0.5, False, {}),
     f"TypeError'>: ProbeSim.Step must return {STEP_FORM}, not a tuple of 4 values: (1, 0.5, False, {{}})"),
    (ProbeSim, "Step", [1, 0.5, False, False, {}, 6],
     f"TypeError'>: ProbeSim.Step must return {STEP_FORM}, not a list of 6 values: [1, 0.5, False, False, {{}}, 6]"),
    (ProbeSim, "Step", 3, f"TypeError'>: ProbeSim.Step must return {STEP_FORM}, not int: 3"),
    # An observation alone: an array of two would read as (observation, info).
    (ProbeSim, "Reset", np.array([3.0, 4.0]),
     "TypeError'>: ProbeSim.Reset must return (observation, info), not ndarray: array([3., 4.])"),
    (ProbeSim, "Reset", np.array([3.0, 4.0], np.float32),
     "TypeError'>: ProbeSim.Reset must return (observation, info), not ndarray: array([3., 4.], dtype=float32)"),
    (ProbeSim, "Reset", [np.zeros(1), {}, 1],
     "TypeError'>: ProbeSim.Reset must return (observation, info), not a list of 3 values: [array([0.]), {}, 1]"),
    (ProbeSim, "ObservationSpaceInfo", {"pos": gym.spaces.Discrete(2)},
     "TypeError'>: ProbeSim.ObservationSpaceInfo must return a gymnasium Space, not dict: {'pos': Discrete(2)}"),
    (ProbeSim, "ActionSpaceInfo", None,
     "TypeError'>: ProbeSim.ActionSpaceInfo must return a gymnasium Space, not NoneType: None"),
    # A value the wire cannot carry: which one, where in it, and the remedy.
    (ProbeSim, "Step", (1, 0.5, False, False, {"dist": np.float32(0.5)}),
     "ValueError'>: ProbeSim.Step returned an info that the wire cannot carry, at info['dist']: "
     "[Serializer] Unsupported Type: <class 'numpy.float32'> (convert NumPy scalars with float() or bool())"),
    (ProbeSim, "Step", ({"a": (1, np.bool_(True))}, 0.5, False, False, {}),
     "ValueError'>: ProbeSim.Step returned an observation that the wire cannot carry, at observation['a'][1]: "
     "[Serializer] Unsupported Type: <class 'numpy.bool_'> (convert NumPy scalars with float() or bool())"),
    (ProbeSim, "Reset", (np.zeros(2, np.float32), {"seen": {1, 2}}),
     "ValueError'>: ProbeSim.Reset returned an info that the wire cannot carry, at info['seen']: "
     "[Serializer] Unsupported Type: <class 'set'>"),
    (ProbeSim, "Reset", (np.float32(1.0), {}),
     "ValueError'>: ProbeSim.Reset returned an observation that the wire cannot carry: "
     "[Serializer] Unsupported Type: <class 'numpy.float32'> (convert NumPy scalars with float() or bool())"),
    (ProbeSim, "Step", (1, 0.5, False, False, {1: "one"}),
     "ValueError'>: ProbeSim.Step returned an info that the wire cannot carry: "
     "[Serializer] Unsupported key: 1 of <class 'int'> (the keys of a dict must be texts)"),
    (ProbeSim, "Step", (np.uint8(3), 0.5, False, False, {}),
     "ValueError'>: ProbeSim.Step returned an observation that the wire cannot carry: "
     "[Serializer] Unsupported Type: <class 'numpy.uint8'> (convert NumPy integers with int())"),
    # An encoder that makes nothing: a value of gymnasium's spaces module that is no space.
    (ProbeSim, "Step", (GRAPH, 0.5, False, False, {}),
     "ValueError'>: ProbeSim.Step returned an observation that the wire cannot carry: "
     "[Serializer] Unsupported Type: <class 'gymnasium.spaces.graph.GraphInstance'> (the wire does not carry it)"),
    (ProbeSim, "ObservationSpaceInfo", gym.spaces.MultiDiscrete([[2, 3], [4, 5]]),
     "ValueError'>: ProbeSim.ObservationSpaceInfo returned a space that the wire cannot carry: [Serializer] "
     "Unsupported space: a MultiDiscrete with nvec of shape (2, 2) (the wire carries a one-dimensional nvec)"),
    # Every part of Step's result: which part, its type and value, what it must be, and the remedy.
    (ProbeSim, "Step", np.arange(5.0),
     f"TypeError'>: ProbeSim.Step must return {STEP_FORM}, not ndarray: array([0., 1., 2., 3., 4.])"),
    (ProbeSim, "Step", dict.fromkeys(["observation", "reward", "terminated", "truncated", "info"]),
     f"TypeError'>: ProbeSim.Step must return {STEP_FORM}, not dict: {{'observation': None, 'reward': None, "
     "'terminated': None, 'truncated': None, 'info': None}"),
    (ProbeSim, "Step", (1, np.array([0.5]), False, False, {}),
     "TypeError'>: ProbeSim.Step returned a reward of type ndarray ([0.5]): it must be a number; use float()"),
    (ProbeSim, "Step", (1, "0.5", False, False, {}),
     "TypeError'>: ProbeSim.Step returned a reward of type str ('0.5'): it must be a number; use float()"),
    (ProbeSim, "Step", (1, np.ones(3), False, False, {}),
     "TypeError'>: ProbeSim.Step returned a reward of type ndarray ([1. 1. 1.]): it must be a number"),
    (ProbeSim, "Step", (1, 0.5, "False", False, {}),
     "TypeError'>: ProbeSim.Step returned terminated of type str ('False'): it must be True or False"),
    (ProbeSim, "Step", (1, 0.5, False, np.array([True]), {}),
     "TypeError'>: ProbeSim.Step returned truncated of type ndarray ([ True]): it must be True or False; use bool()"),
    (ProbeSim, "Step", (1, 0.5, False, False, [("seen", 1)]),
     "TypeError'>: ProbeSim.Step returned an info of type list ([('seen', 1)]): it must be a dict"),
    (ProbeSim, "Reset", (1, None),
     "TypeError'>: ProbeSim.Reset returned an info of type NoneType (None): it must be a dict"),
    # Make's spec: a time limit the wire cannot carry, and fields it cannot encode, by name.
    *[(ProbeSim, "Make", EnvSpec("probe", max_episode_steps=steps),
       f"{error}'>: ProbeSim.Make returned max_episode_steps={steps!r}: it must be a positive whole number or None")
      for steps, error in [(2.5, "TypeError"), (5.0, "TypeError"), ("10", "TypeError"), (True, "TypeError"),
                           (0, "ValueError"), (-5, "ValueError")]],
    (ProbeSim, "Make", EnvSpec("probe", entry_point=ProbeSim),
     "ValueError'>: ProbeSim.Make returned an EnvSpec whose entry_point the wire cannot carry: "
     "[Serializer] Unsupported Type: <class 'abc.ABCMeta'>"),
    (ProbeSim, "Make", EnvSpec("probe", kwargs={"size": 3, "model": {"weights": np.int16(2)}}),
     "ValueError'>: ProbeSim.Make returned an EnvSpec whose kwargs['model']['weights'] the wire cannot carry: "
     "[Serializer] Unsupported Type: <class 'numpy.int16'> (convert NumPy integers with int())"),
    # An operation written as a plain def.
    (_plain("Reset"), "Reset", (1, {}),
     "TypeError'>: PlainSim.Reset must be an async def: it returned a tuple, not an awaitable"),
    (_plain("Step"), "Step", (1, 0.5, False, False, {}),
     "TypeError'>: PlainSim.Step must be an async def: it returned a tuple, not an awaitable"),
    (_plain("ActionSpaceInfo"), "ActionSpaceInfo", gym.spaces.Discrete(2),
     "TypeError'>: PlainSim.ActionSpaceInfo must be an async def: it returned a Discrete, not an awaitable"),
])
def test_a_wrong_result_names_the_method_and_the_form_it_must_have(capsys, sim, method, result, details):
    told = []
    with ServedSim(sim, sink=RecordingSink) as served:
        served.servicer.on_failure = lambda name, exc: told.append((name, exc))
        served.sim.results[method] = (lambda action: result) if method == "Step" else result
        if method == "Step":
            call = lambda: next(served.stub.Step(iter([pb.StepRequest(action=encode(1))])))
        else:
            call = lambda: getattr(served.stub, method)(getattr(pb, method + "Request")())
        assert failure(call) == "Unexpected <class '" + details
        [(name, error)] = told
        assert name == method and f"{type(error).__name__}'>: {error}" == details
        # Raised again from what failed; a result of the wrong form or type is refused before anything fails.
        assert (error.__cause__ is not None) == ("cannot carry" in details or "async def" in details)
        assert served.stub.ActionSpaceSample(pb.ActionSpaceSampleRequest()).action  # and it goes on serving
    assert capsys.readouterr().out == ""  # no wire message printed


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text for this one")


@pytest.mark.parametrize("method", ["Step", "Reset"])
def test_an_error_whose_str_raises_fails_the_call_at_once_naming_its_type(probe, method):
    told = []
    probe.servicer.on_failure = lambda name, exc: told.append((name, exc))

    def raises(*_):
        raise Unprintable()

    probe.sim.results[method] = raises
    if method == "Step":
        call = lambda: next(probe.stub.Step(iter([pb.StepRequest(action=encode(1))]), timeout=30))
    else:
        call = lambda: probe.stub.Reset(pb.ResetRequest(), timeout=30)
    assert failure(call) == (f"Unexpected <class 'RuntimeError'>: ProbeSim.{method} raised Unprintable, "
                             "whose str() raised ValueError")
    [(name, error)] = told
    assert name == method and isinstance(error.__cause__, Unprintable)


# ---------------------------------------------------------------- Reset, Step and State


def assert_state(reply, s, a, r, s_next, a_next):
    assert (reply.s, reply.a, reply.s_next, reply.a_next) == (encode(s), encode(a), encode(s_next), encode(a_next))
    assert reply.HasField("r") == (r is not None)
    if r is not None:
        assert reply.r == r


def test_reset_and_steps_advance_the_record_that_state_reports(probe):
    stub = probe.stub
    assert_state(state_of(probe), None, None, None, None, None)
    reply = stub.Reset(pb.ResetRequest())
    assert (reply.observation, reply.info) == (encode(100), encode({"episode": 1}))
    assert_state(state_of(probe), 100, None, None, None, None)

    [first] = stub.Step(iter([pb.StepRequest(action=encode(1))]))
    assert_state(state_of(probe), None, None, 0.5, 10, 1)
    [second] = stub.Step(iter([pb.StepRequest(action=encode(2))]))
    assert_state(state_of(probe), 10, 1, 1.0, 20, 2)
    assert (first.observation, first.reward, first.terminated, first.truncated, first.info) == (
        encode(10), 0.5, False, False, encode({"seen": 1}))
    assert (second.reward, second.terminated) == (1.0, True)

    # A new Reset replaces the whole record, whatever it held.
    probe.sim.results["Reset"] = [7, {}]  # any iterable of two
    stub.Reset(pb.ResetRequest())
    assert_state(state_of(probe), 7, None, None, None, None)
    stub.Close(pb.CloseRequest())
    [after_close] = stub.Step(iter([pb.StepRequest(action=encode(0))]))
    assert after_close.observation == encode(0)
    assert_state(state_of(probe), None, None, 0.0, 0, 0)

    records = [(m, c) for m, c, _ in probe.servicer._eventsink.records()]
    assert records.count(("State", "req")) == records.count(("State", "res")) == 6


def test_step_stream_answers_each_request_in_order_before_reading_the_next(probe):
    actions = [0, 1, 2]
    replies = list(probe.stub.Step(iter([pb.StepRequest(action=encode(a)) for a in actions])))
    assert [(r.observation, r.reward, r.terminated) for r in replies] == [
        (encode(a * 10), a / 2, a == 2) for a in actions]
    events = probe.servicer._eventsink.events
    assert [(e[0], e[1]) for e in events] == [("Step", "req"), ("sim", "Step"), ("Step", "res")] * 3
    assert [e[2] for e in events if e[0] == "sim"] == actions  # decoded actions, not messages
    assert [e[2] for e in events if e[1] == "res"] == replies
    assert_state(state_of(probe), 10, 1, 1.0, 20, 2)


def test_step_path_goes_through_replaced_collaborators(probe, monkeypatch):
    calls = []

    def spy(name, original):
        def call(*args):
            calls.append(name)
            return original(*args)
        return staticmethod(call)

    class Deserializer:
        deserialize = spy("decode", simgateway.Deserializer.deserialize)

    class Serializer:
        serialize = spy("encode", simgateway.Serializer.serialize)

    class Record(State):
        def update(self, *step):
            calls.append("update")
            State.update(self, *step)

    class Api:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(pb, name)

    monkeypatch.setattr(simgateway, "State", Record)
    probe.stub.Reset(pb.ResetRequest())
    request, observation, info = pb.StepRequest(action=encode(1)), encode(10), encode({"seen": 1})
    for name, double in [("Deserializer", Deserializer), ("Serializer", Serializer), ("api", Api())]:
        monkeypatch.setattr(simgateway, name, double)
    [reply] = probe.stub.Step(iter([request]))
    assert calls == ["decode", "update", "encode", "encode", "StepResponse"]
    assert (reply.observation, reply.reward, reply.info) == (observation, 0.5, info)
    assert_state(state_of(probe), None, None, 0.5, 10, 1)


def test_step_calls_an_update_replaced_on_the_record_itself():
    proxy = simgateway.ServerProxy(ProbeSim, False)
    steps = []
    proxy._state.update = lambda *step: steps.append(step)

    async def requests():
        yield pb.StepRequest(action=encode(1))

    async def step():
        return [reply async for reply in proxy.Step(requests(), None)]

    asyncio.run(step())
    assert len(steps) == 1 and steps[0][1] == 1
    assert proxy._state.state_next is None  # the class's update never ran


def test_other_handlers_go_through_replaced_collaborators(probe, monkeypatch):
    calls = []
    for name in ["api", "Serializer", "SerializerGymSpace", "DeserializerDataType"]:
        monkeypatch.setattr(simgateway, name, recording_double(calls, name, getattr(simgateway, name)))
    probe.stub.ObservationSpaceInfo(pb.ObservationSpaceInfoRequest())
    probe.stub.GetScenario(pb.GetScenarioRequest())
    probe.stub.GetRewardFunc(pb.GetRewardFuncRequest())
    assert calls == ["Serializer.serialize", "SerializerGymSpace.wrap_in_space", "api.ObservationSpaceInfoResponse",
                     "api.Scenario", "api.GetScenarioResponse",
                     "DeserializerDataType.deserialize_stringified", "api.GetRewardFuncResponse"]


def test_empty_step_stream_ends_without_a_response(probe):
    assert list(probe.stub.Step(iter([]))) == []
    assert probe.servicer._eventsink.events == []
    assert_state(state_of(probe), None, None, None, None, None)


@pytest.mark.parametrize("step_result, action, text, advanced", [
    ((1, 0.5, False, False), encode(1), "not a tuple of 4 values", False),
    ((1, 0.5, False, False, {}, 6), encode(1), "not a tuple of 6 values", False),
    (3, encode(1), "not int: 3", False),
    (None, pb.DataType(), "", False),  # an unset action fails before the simulator is called
    # A reward the message refuses: named before the record advances.
    ((1, "high", False, False, {}), encode(1), "returned a reward of type str ('high')", False),
    ((1, 0.5, False, False, {"x": {1, 2}}), encode(1), "info that the wire cannot carry", True),
])
def test_step_failure_ends_the_stream(probe, step_result, action, text, advanced):
    probe.stub.Reset(pb.ResetRequest())
    del probe.servicer._eventsink.events[:]
    probe.sim.results["Step"] = step_result
    requests = iter([pb.StepRequest(action=action)] + [pb.StepRequest(action=encode(2))] * 2)
    assert text in failure(lambda: list(probe.stub.Step(requests)))
    events = probe.servicer._eventsink.events
    calls_sim = step_result is not None
    assert [e[:2] for e in events] == [("Step", "req")] + ([("sim", "Step")] if calls_sim else [])
    record = vars(probe.servicer._state)
    if advanced:
        assert record == {"state": None, "action": None, "reward": 0.5, "action_next": 1, "state_next": 1}
    else:
        assert record == {"state": 100, "action": None, "reward": None, "action_next": None, "state_next": None}


def test_step_advances_the_record_a_reset_put_in_place_while_it_waited(probe):
    probe.stub.Reset(pb.ResetRequest())
    list(probe.stub.Step(iter([pb.StepRequest(action=encode(1))])))  # old record: s_next 10
    gate = probe.run(_make_event())
    probe.sim.gate = gate
    replies = []
    stepping = threading.Thread(
        target=lambda: replies.extend(probe.stub.Step(iter([pb.StepRequest(action=encode(2))]))))
    stepping.start()
    _wait_for(lambda: ("sim", "Step waits", 2) in probe.servicer._eventsink.events)
    probe.sim.results["Reset"] = (55, {})
    probe.stub.Reset(pb.ResetRequest())  # served while the step waits
    probe.loop.call_soon_threadsafe(gate.set)
    stepping.join(30)
    assert len(replies) == 1
    # The new record (state 55, state_next None) was advanced, not the old one.
    assert_state(state_of(probe), None, None, 1.0, 20, 2)


async def _make_event():
    return asyncio.Event()


def _wait_for(condition, timeout=30):
    done = threading.Event()
    for _ in range(int(timeout / 0.01)):
        if condition():
            return
        done.wait(0.01)
    raise AssertionError("condition not reached")


# ---------------------------------------------------------------- the shared test simulator


def test_line_sim_episode_scenario_and_reward_function(served_sim):
    from kavrel.agent.scenario.Scenario import Scenario

    stub, sim = served_sim.stub, served_sim.sim
    scenario = Scenario({"start": 3})
    stub.SetScenario(pb.SetScenarioRequest(scenario=encode(scenario)))
    assert sim.scenario == scenario
    assert Scenario.from_proto(stub.GetScenario(pb.GetScenarioRequest())) == scenario
    stub.SetRewardFunc(pb.SetRewardFuncRequest(value=pb.Stringified(value='{"goal": 4}')))
    assert sim.reward_func == {"goal": 4}
    assert stub.GetRewardFunc(pb.GetRewardFuncRequest()).value.value == '{"goal": 4}'

    assert stub.Reset(pb.ResetRequest()).observation == encode(np.array([3.0], dtype=np.float32))
    [last] = stub.Step(iter([pb.StepRequest(action=encode(1))]))
    assert (last.reward, last.terminated, last.truncated) == (1.0, True, False)
    assert served_sim.servicer._eventsink.items_processed == 12  # publisher off, records still handed over


def test_line_sim_refuses_an_unusable_scenario_at_once(served_sim):
    from kavrel.agent.scenario.Scenario import Scenario

    stub, sim = served_sim.stub, served_sim.sim
    stub.SetScenario(pb.SetScenarioRequest(scenario=encode(Scenario({"start": 2}))))
    backwards = pb.Space(box=pb.SpaceBox(low=pb.SpaceBoxBound(values=[4]), high=pb.SpaceBoxBound(values=[1])))
    text = failure(lambda: stub.SetScenario(pb.SetScenarioRequest(scenario=pb.Scenario(spaces={"start": backwards}))))
    assert "Scenario variable 'start' cannot be sampled: box low 4.0 is above high 1.0" in text
    assert sim.scenario == Scenario({"start": 2}) and sim.start == 2


# ---------------------------------------------------------------- entry program


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_entry_program_serves_and_stops_cleanly_on_signal(sig):
    with SimProcess("sims.line:LineSim") as proc:
        assert proc.address.startswith("127.0.0.1:") and proc.port > 0
        with grpc.insecure_channel(proc.address) as channel:
            from kavrel.proto.kavrel.v1 import main_pb2_grpc

            stub = main_pb2_grpc.KavrelStub(channel)
            assert stub.Make(pb.MakeRequest(envId="line-v0")).spec == encode(EnvSpec(id="line-v0",
                                                                                      max_episode_steps=20))
            reply = stub.Reset(pb.ResetRequest())
            assert reply.observation == encode(np.array([0.0], dtype=np.float32))
        assert proc.stop(sig) == 0
    assert "handle" in proc.stdout_lines  # the simulator-side crash hook was installed
    assert proc.stdout_lines[-1] == "kavrel-sim: stopping"


SHUTDOWN_NOISE = ("Traceback", "Task was destroyed", "GeneratorExit", "Unhandled exception", "KeyboardInterrupt")


def test_entry_program_stops_with_steps_in_flight():
    from kavrel.proto.kavrel.v1 import main_pb2_grpc

    with SimProcess("sims.slow:SlowStepSim") as proc, grpc.insecure_channel(proc.address) as channel:
        stub = main_pb2_grpc.KavrelStub(channel)
        stub.Reset(pb.ResetRequest())
        calls = [stub.Step(iter([pb.StepRequest(action=encode(1))])) for _ in range(3)]
        proc.wait_for_line(r"^step started$", count=3)
        assert proc.stop(signal.SIGTERM) == 0
        assert all(call.code() is not grpc.StatusCode.OK for call in calls)
    assert proc.stdout_lines.count("step started") == 3
    assert not [line for line in proc.stdout_lines + proc.stderr_lines
                if any(noise in line for noise in SHUTDOWN_NOISE)], proc.output()


def test_entry_program_interrupted_while_starting_exits_130_quietly():
    with SimProcess("sims.slow_start:LineSim", ready=False) as proc:
        proc.wait_for_line(r"^loading$")
        assert proc.stop(signal.SIGINT) == 130
    assert not any("serving" in line for line in proc.stdout_lines)
    assert not [line for line in proc.stdout_lines + proc.stderr_lines
                if any(noise in line for noise in SHUTDOWN_NOISE)], proc.output()


def test_entry_program_publishes_step_records_to_the_sidecar():
    import json

    from fakes import Sidecar

    with Sidecar() as sidecar, SimProcess("sims.line:LineSim", historian=True,
                                          env={**sidecar.env(), "KAVREL_SIM_ID": "sim-entry"}) as proc:
        with grpc.insecure_channel(proc.address) as channel:
            from kavrel.proto.kavrel.v1 import main_pb2_grpc

            main_pb2_grpc.KavrelStub(channel).Make(pb.MakeRequest(envId="line-v0"))
        entries = sidecar.wait_for_entries(2, timeout=30)
        events = [json.loads(e["event"]) for e in entries]
        assert [(e["method"], e["category"]) for e in events[:2]] == [("Make", "req"), ("Make", "res")]
        assert proc.stop() == 0
    assert any("Initalized historian sink" in line for line in proc.stderr_lines)
    assert not any("historian sink as it is disabled" in line for line in proc.stderr_lines)


@pytest.mark.parametrize("target, mistake, call, first_line, author_lines", [
    ("sims.faulty:FaultySim", {"KAVREL_TEST_FAULT": "raise:0"},
     lambda stub: next(stub.Step(iter([pb.StepRequest(action=encode(1))]))),
     "Step failed: RuntimeError: the simulated cart left the track",
     ['sims/faulty.py", line 24, in Step', 'raise RuntimeError("the simulated cart left the track")']),
    ("sims.mistaken:MistakenSim", {"KAVREL_TEST_MISTAKE": "ObservationSpaceInfo:raise"},
     lambda stub: stub.ObservationSpaceInfo(pb.ObservationSpaceInfoRequest()),
     "ObservationSpaceInfo failed: RuntimeError: sensor table not loaded",
     ['sims/mistaken.py", line 40, in ObservationSpaceInfo', 'sims/mistaken.py", line 30, in _mistaken']),
    ("sims.mistaken:MistakenSim", {"KAVREL_TEST_MISTAKE": "Make:none"},
     lambda stub: stub.Make(pb.MakeRequest(envId="line-v0")),
     "Make failed: TypeError: MistakenSim.Make must return a gymnasium EnvSpec, not NoneType: None", []),
    ("sims.mistaken:MistakenSim", {"KAVREL_TEST_MISTAKE": "Step:float32"},
     lambda stub: next(stub.Step(iter([pb.StepRequest(action=encode(1))]))),
     "Step failed: ValueError: MistakenSim.Step returned an info that the wire cannot carry, at info['dist']: "
     "[Serializer] Unsupported Type: <class 'numpy.float32'> (convert NumPy scalars with float() or bool())", []),
])
def test_entry_program_logs_a_failed_call_with_the_authors_traceback(target, mistake, call, first_line,
                                                                      author_lines):
    from kavrel.proto.kavrel.v1 import main_pb2_grpc

    with SimProcess(target, env={"KAVREL_LOG": "1", **mistake}) as proc:
        with grpc.insecure_channel(proc.address) as channel:
            stub = main_pb2_grpc.KavrelStub(channel)
            with pytest.raises(grpc.RpcError) as err:
                call(stub)
            assert err.value.code() == grpc.StatusCode.UNKNOWN
            stub.Reset(pb.ResetRequest())  # and it goes on serving
        assert proc.stop() == 0
    err_lines = proc.stderr_lines
    [at] = [i for i, line in enumerate(err_lines) if " kavrel.grpc.server.simmain " in line]
    assert err_lines[at].endswith(" kavrel.grpc.server.simmain " + first_line), proc.output()
    trace = err_lines[at + 1:]
    if author_lines:
        assert trace[0] == "Traceback (most recent call last):"
        assert first_line.split(" failed: ", 1)[1] in trace
        for expected in author_lines:
            assert any(expected in line for line in trace), proc.output()
    else:  # raised by the kit: no frames to show, and no traceback line
        assert not any("Traceback" in line for line in err_lines)
    assert not any("Traceback" in line for line in proc.stdout_lines)


@pytest.mark.parametrize("args, env, timeout_text", [
    (["--no-historian"], {}, "None"),
    ([], {"KAVREL_HISTORIAN": "0", "TIMEOUT": "20.5"}, "20.5"),
    (["--no-historian", "--timeout", "30"], {"TIMEOUT": "1"}, "30"),  # the command line wins
])
def test_entry_program_hands_its_settings_to_publisher_and_interceptor(args, env, timeout_text):
    with SimProcess("sims.line:LineSim", *args, historian=True, env={"KAVREL_LOG": "1", **env}) as proc:
        assert proc.stop() == 0
    err = "\n".join(proc.stderr_lines)
    assert "Not initializing historian sink as it is disabled" in err
    assert f"TimeoutInterceptor initialized with timeout {timeout_text}\n" in err + "\n"
    assert ("TimeoutInterceptor disabled" in err) == (timeout_text == "None")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_entry_program_reads_host_port_and_timeout_from_the_environment_and_ends_when_idle():
    port = _free_port()
    with SimProcess("sims.line:LineSim", port=None, env={"HOST": "127.0.0.1", "PORT": str(port),
                                                         "TIMEOUT": "1"}) as proc:
        assert proc.port == port
        assert proc.wait(60) == 1


def test_entry_program_idle_timeout_from_the_command_line():
    with SimProcess("sims.line:LineSim", "--timeout", "1") as proc:
        assert proc.wait(60) == 1


@pytest.mark.parametrize("target, args, status", [
    ("sims.line", [], 2),                 # not module:Class
    ("sims.line:LineSim", ["--timeout", "soon"], 2),
    ("sims.line:LineSim", ["--max-message-mb", "2.5"], 2),
    ("sims.line:LineSim", ["--max-message-mb", "0"], 2),
    ("sims.line:NoSuchSim", [], 1),
    ("sims.nosuchmodule:LineSim", [], 1),
    ("test_servicer:NoRewardGetter", [], None),  # serves: a tenth operation is not required
])
def test_entry_program_refuses_bad_settings(target, args, status):
    with SimProcess(target, *args, ready=False) as proc:
        if status is None:
            proc.wait_for_line(r"serving")
            assert proc.stop() == 0
        else:
            assert proc.wait(60) == status
            assert not any("serving" in line for line in proc.stdout_lines)
            if status == 1:  # reported by the simulator-side crash hook
                assert "Handling exception" in proc.stdout_lines
                assert any(line.startswith("Unhandled exception occurred: <class") for line in proc.stdout_lines)


@pytest.mark.parametrize("value", ["inf", "1e309", "nan", "0", "0.0", "-1", "1e10", "9" * 400, "soon"])
@pytest.mark.parametrize("source", ["--timeout", "TIMEOUT"])
def test_entry_program_refuses_a_timeout_that_is_not_a_finite_positive_number(value, source):
    args, env = ([f"--timeout={value}"], {}) if source == "--timeout" else ([], {"TIMEOUT": value})
    with SimProcess("sims.line:LineSim", *args, ready=False, env=env) as proc:
        assert proc.wait(60) == 2
    assert proc.stderr_lines[-1].startswith(f"kavrel-sim: error: {source}: ")
    assert proc.stderr_lines[-1].endswith(f": {value}")
    assert not proc.stdout_lines


def test_entry_program_serves_a_simulator_that_catches_executor_failures():
    from kavrel.proto.kavrel.v1 import main_pb2_grpc

    with SimProcess("sims.flaky:FlakySim") as proc:
        with grpc.insecure_channel(proc.address) as channel:
            stub = main_pb2_grpc.KavrelStub(channel)
            for _ in range(2):
                assert stub.Reset(pb.ResetRequest()).observation == encode(np.array([0.0], dtype=np.float32))
                [reply] = stub.Step(iter([pb.StepRequest(action=encode(1))]))
                assert reply.observation == encode(np.array([1.0], dtype=np.float32))
        assert proc.proc.poll() is None
        assert proc.stop() == 0


def _bind_failure(proc):
    lines = [line for line in proc.stdout_lines + proc.stderr_lines if "Failed to bind to address" in line]
    assert lines, proc.output()
    return lines[0]


def test_entry_program_refuses_a_port_another_server_serves():
    from kavrel.proto.kavrel.v1 import main_pb2_grpc

    with SimProcess("sims.line:LineSim") as first:
        with SimProcess("sims.line:LineSim", port=first.port, ready=False) as second:
            assert second.wait(60) == 1
        assert not any("serving" in line for line in second.stdout_lines)
        # The same answer as for a port that a plain socket holds.
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            held_port = held.getsockname()[1]
            with SimProcess("sims.line:LineSim", port=held_port, ready=False) as beside_socket:
                assert beside_socket.wait(60) == 1
        port_text = lambda line, port: line.replace(f"127.0.0.1:{port}", "127.0.0.1:PORT")
        assert port_text(_bind_failure(second), first.port) == port_text(_bind_failure(beside_socket), held_port)
        for _ in range(5):  # every client reaches the first one
            with grpc.insecure_channel(first.address) as channel:
                main_pb2_grpc.KavrelStub(channel).Reset(pb.ResetRequest())
        assert first.proc.poll() is None
        assert first.stop() == 0
    assert sum(line == "kavrel-sim: stopping" for line in first.stdout_lines) == 1


def test_entry_program_needs_a_port():
    with SimProcess("sims.line:LineSim", port=None, ready=False, env={"PORT": ""}) as proc:
        assert proc.wait(60) == 2
        assert any("--port" in line for line in proc.stderr_lines)
