"""The simulator client, end to end: ClientImpl against the servicer and a test
simulator (or, for stream shapes the servicer never produces, a plain servicer)
served by grpc.aio on 127.0.0.1 in a thread of its own. The client runs on a
private event loop, one coroutine at a time, the way the environment drives it."""
import asyncio
import gc
import inspect
import socket
import threading
import time

import grpc
import gymnasium as gym
import numpy as np
import pytest
from gymnasium.envs.registration import EnvSpec

from simfixtures import ServedSim, recording_double

from kavrel.agent.scenario.Scenario import Scenario
from kavrel.grpc.client import client as factory
from kavrel.grpc.client import simclient
from kavrel.grpc.server import simbase
from kavrel.proto.kavrel.v1 import main_pb2 as pb
from kavrel.proto.kavrel.v1 import main_pb2_grpc as pb_grpc
from kavrel.utils.dotdict import AttrDict
from kavrel.utils.serializer import Serializer

ClientImpl = simclient.ClientImpl
ENV_ID = "KavrelTest-v0"


# ---------------------------------------------------------------- servers


class Served:
    """A plain servicer served by grpc.aio on 127.0.0.1, on its own loop and thread."""

    def __init__(self, servicer):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="test-server", daemon=True)
        self.thread.start()

        async def start():
            self.server = grpc.aio.server()
            pb_grpc.add_KavrelServicer_to_server(servicer, self.server)
            port = self.server.add_insecure_port("127.0.0.1:0")
            await self.server.start()
            return port

        self.address = f"127.0.0.1:{asyncio.run_coroutine_threadsafe(start(), self.loop).result(30)}"

    def stop(self):
        asyncio.run_coroutine_threadsafe(self.server.stop(None), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)
        self.loop.close()


SCENARIO = Scenario({"speed": [0.0, 5.0], "lane": [3], "mode": "fast"})


class RecordingSimulator(simbase.ServerKavrel):
    """Records every call; `fail` names operations that raise."""

    def __init__(self):
        self.calls = []
        self.received = {}
        self.fail = set()
        self.action_space = gym.spaces.Discrete(4)
        self.observation_space = gym.spaces.Box(low=-1.0, high=1.0, shape=(3,), dtype=np.float32)
        self.outcome = (0.5, False, False)  # reward, terminated, truncated of each step

    def _enter(self, name, received=None):
        self.calls.append(name)
        if received is not None:
            self.received[name] = received
        if name in self.fail:
            raise RuntimeError(name + " refused")

    async def Make(self, env_id):
        self._enter("Make", env_id)
        return EnvSpec(env_id, entry_point="kavrel_test:Nothing", max_episode_steps=50)

    async def ObservationSpaceInfo(self):
        self._enter("ObservationSpaceInfo")
        return self.observation_space

    async def ActionSpaceInfo(self):
        self._enter("ActionSpaceInfo")
        return self.action_space

    async def ActionSpaceSample(self):
        self._enter("ActionSpaceSample")
        return 2

    async def Reset(self):
        self._enter("Reset")
        return np.zeros(3, np.float32), {"episode": 1}

    async def Step(self, action):
        self._enter("Step", action)
        reward, terminated, truncated = self.outcome
        return np.full(3, action, np.float32), reward, terminated, truncated, {"action": action}

    async def Close(self):
        self._enter("Close")

    async def SetScenario(self, scenario):
        self._enter("SetScenario", scenario)

    async def GetScenario(self):
        self._enter("GetScenario")
        return SCENARIO

    async def SetRewardFunc(self, reward_func):
        self._enter("SetRewardFunc", reward_func)


class StreamServicer(pb_grpc.KavrelServicer):
    """Plain servicer answering every Step request with `replies` responses
    (none, one, or more than the client reads); keeps each stream's requests."""

    def __init__(self, replies):
        self.replies = replies
        self.streams = []

    async def Make(self, req, _):
        spec = pb.DataType(map=pb.DataTypeMap(values={"id": pb.DataType(string=req.envId)}))
        return pb.MakeResponse(spec=spec)

    async def ActionSpaceInfo(self, req, _):
        return pb.ActionSpaceInfoResponse(result=pb.Space(discrete=pb.SpaceDiscrete(n=2)))

    async def ObservationSpaceInfo(self, req, _):
        return pb.ObservationSpaceInfoResponse(result=pb.Space(discrete=pb.SpaceDiscrete(n=3)))

    async def Step(self, request_iterator, _):
        requests = []
        self.streams.append(requests)
        async for req in request_iterator:
            requests.append(req)
            for k in range(self.replies):
                yield pb.StepResponse(observation=pb.DataType(int64=10 + k), reward=k + 0.5, terminated=k == 0,
                                      info=pb.DataType(map=pb.DataTypeMap()))


# ---------------------------------------------------------------- fixtures


class Recorder:
    def __init__(self):
        self.lines = []

    def log(self, message, tags=None):
        self.lines.append((message, tags))


@pytest.fixture
def logs(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(simclient, "logger", recorder)
    return recorder.lines


@pytest.fixture
def run():
    """Runs one coroutine to completion on a private loop, like the environment."""
    loop = asyncio.new_event_loop()
    clients = []

    def run(coro):
        return loop.run_until_complete(coro)

    def until(condition, limit=60.0):
        # Lets calls started without waiting go on, until `condition` holds.
        end = time.monotonic() + limit
        while not condition() and time.monotonic() < end:
            run(asyncio.sleep(0.01))
        return condition()

    run.until = until
    run.clients = clients
    yield run
    for client in clients:
        if hasattr(client, "channel"):
            run(client.channel.close())
    loop.close()


@pytest.fixture
def sim():
    """RecordingSimulator behind the servicer (step publisher off); its
    `address` is where it is served."""
    with ServedSim(RecordingSimulator) as served:
        served.sim.address = served.address
        yield served.sim


@pytest.fixture
def client(sim, run, logs):
    c = factory.make("sim-7", ENV_ID, sim.address)
    run.clients.append(c)
    run(c.init())
    sim.calls.clear()
    logs.clear()
    return c


# ---------------------------------------------------------------- module and class


def test_module_binds_its_names_in_order_and_the_class_shape():
    names = [n for n in vars(simclient) if not n.startswith("__")]
    assert names == ["logger_util", "grpc", "api_v1", "api_service_v1", "AttrDict", "Deserializer", "Serializer",
                     "logger", "ClientImpl"]
    assert simclient.api_v1 is pb and simclient.api_service_v1 is pb_grpc and simclient.AttrDict is AttrDict
    assert simclient.logger.name == "kavrel.grpc.client.simclient"

    assert ClientImpl.__bases__ == (object,)
    assert ClientImpl.metadata == {"render.modes": ["human"]}
    a, b = ClientImpl("s", "e", "h:1"), ClientImpl(simId="s", envId="e", address="h:1")
    assert a.metadata is b.metadata is ClientImpl.metadata

    members = [n for n in vars(ClientImpl) if inspect.isfunction(vars(ClientImpl)[n])]
    assert members == ["__init__", "init", "_observation_space_info", "observation_space_info", "_action_space_info",
                       "action_space_info", "reset", "state", "action_space_sample", "step", "close", "set_scenario",
                       "get_scenario", "set_reward_func"]
    one_argument = {"__init__": ["simId", "envId", "address"], "step": ["action"], "set_scenario": ["scenario"],
                    "set_reward_func": ["reward_func"]}
    for name in members:
        fn = getattr(ClientImpl, name)
        assert inspect.iscoroutinefunction(fn) == (name not in ("__init__", "action_space_info")), name
        params = list(inspect.signature(fn).parameters.values())
        assert [p.name for p in params] == ["self"] + one_argument.get(name, []), name
        assert all(p.default is p.empty and p.annotation is p.empty for p in params), name
    with pytest.raises(TypeError):
        ClientImpl("s", "e")


def test_factory_makes_a_new_unconnected_client():
    a = factory.make("sim-1", "Env-v0", "127.0.0.1:5000")
    b = factory.make("sim-1", "Env-v0", "127.0.0.1:5000")
    assert type(a) is ClientImpl and a is not b
    assert vars(a) == {"simId": "sim-1", "envId": "Env-v0", "address": "127.0.0.1:5000", "scenario": None,
                       "timeout": None}  # no deadline until the environment sets one


# ---------------------------------------------------------------- init


INIT_LINES = ["Trying to connect on {address}", "Initializing Client", "Creating environment", "Getting Action Space",
              "Getting Observation Space", "Initialization Done"]


def test_init_makes_the_environment_and_fetches_spec_and_spaces(sim, run, logs):
    c = factory.make("sim-7", ENV_ID, sim.address)
    run.clients.append(c)
    assert run(c.init()) is None

    assert sim.calls == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo"]
    assert sim.received["Make"] == ENV_ID
    expected = [(line.format(address=sim.address), [ENV_ID]) for line in INIT_LINES]
    assert logs == expected
    assert isinstance(c.channel, grpc.aio.Channel) and isinstance(c.client, pb_grpc.KavrelStub)
    assert isinstance(c.spec, AttrDict) and c.spec.id == c.spec["id"] == ENV_ID and c.spec.max_episode_steps == 50
    assert c.action_space == gym.spaces.Discrete(4)
    assert c.observation_space == sim.observation_space
    # The space operations answer from what init fetched, without a call.
    assert c.action_space_info() is c.action_space
    assert run(c.observation_space_info()) is c.observation_space
    assert sim.calls == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo"]

    # A second run makes the environment again and replaces what it fetched.
    first_channel = c.channel
    sim.action_space = gym.spaces.Discrete(6)
    run(c.init())
    assert sim.calls == ["Make", "ActionSpaceInfo", "ObservationSpaceInfo"] * 2
    assert logs == expected * 2
    assert c.action_space == gym.spaces.Discrete(6) and c.channel is not first_channel
    run(first_channel.close())


def test_init_and_set_reward_func_go_through_replaced_collaborators(sim, run, logs, monkeypatch):
    calls = []
    for name in ["grpc", "api_service_v1", "AttrDict", "Serializer"]:
        monkeypatch.setattr(simclient, name, recording_double(calls, name, getattr(simclient, name)))
    c = factory.make("sim-7", ENV_ID, sim.address)
    run.clients.append(c)
    run(c.init())
    run(c.set_reward_func("def f(): pass"))
    assert run.until(lambda: "SetRewardFunc" in sim.calls)
    assert calls == ["grpc.aio", "api_service_v1.KavrelStub", "AttrDict", "Serializer.serialize_stringify"]
    assert c.spec.id == ENV_ID


def test_init_where_nothing_listens_fails_with_the_call_error(run, logs):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % s.getsockname()[1]
    c = ClientImpl("sim-7", ENV_ID, address)
    run.clients.append(c)
    with pytest.raises(grpc.aio.AioRpcError) as failure:
        run(c.init())
    assert failure.value.code() == grpc.StatusCode.UNAVAILABLE
    assert failure.value.kavrel_call == "Make"  # the call of the three that failed
    assert logs == [(line.format(address=address), [ENV_ID]) for line in INIT_LINES[:3]]
    assert hasattr(c, "channel") and hasattr(c, "client")
    assert not any(hasattr(c, name) for name in ("spec", "action_space", "observation_space"))


@pytest.mark.parametrize(
    "operation, args",
    [("reset", ()), ("state", ()), ("action_space_sample", ()), ("step", (1,)), ("close", ()), ("get_scenario", ()),
     ("set_scenario", (SCENARIO,)), ("set_reward_func", ({"goal": 1},)), ("_observation_space_info", ()),
     ("_action_space_info", ())],
)
def test_operations_before_init_fail_for_want_of_a_client(run, operation, args):
    c = ClientImpl("sim-7", ENV_ID, "127.0.0.1:1")
    with pytest.raises(AttributeError, match="client"):
        run(getattr(c, operation)(*args))


def test_space_operations_before_init_fail(run):
    c = ClientImpl("sim-7", ENV_ID, "127.0.0.1:1")
    with pytest.raises(AttributeError, match="action_space"):
        c.action_space_info()
    with pytest.raises(AttributeError, match="observation_space"):
        run(c.observation_space_info())


# ---------------------------------------------------------------- per-episode operations


def test_episode_operations_decode_their_replies(sim, client, run):
    observation, info = run(client.reset())
    np.testing.assert_array_equal(observation, np.zeros(3, np.float32))
    assert info == {"episode": 1}

    s, a, r, s_next, a_next = run(client.state())
    np.testing.assert_array_equal(s, np.zeros(3, np.float32))
    assert (a, r, s_next, a_next) == (None, 0.0, None, None)  # no reward recorded yet

    observation, reward, terminated, truncated, info = run(client.step(2))
    np.testing.assert_array_equal(observation, np.full(3, 2, np.float32))
    assert (reward, terminated, truncated, info) == (0.5, False, False, {"action": 2})
    assert sim.received["Step"] == 2

    sim.outcome = (-1.25, True, False)
    run(client.step(3))
    s, a, r, s_next, a_next = run(client.state())
    np.testing.assert_array_equal(s, np.full(3, 2, np.float32))
    np.testing.assert_array_equal(s_next, np.full(3, 3, np.float32))
    assert (a, r, a_next) == (2, -1.25, 3)

    assert run(client.action_space_sample()) == [2]

    assert run(client.close()) is None
    run(client.reset())  # the channel stays open after close
    assert sim.calls == ["Reset", "Step", "Step", "ActionSpaceSample", "Close", "Reset"]


def test_get_scenario_returns_the_reply_message_itself(sim, client, run):
    reply = run(client.get_scenario())
    assert type(reply) is pb.GetScenarioResponse
    assert reply.scenario == Serializer.serialize(SCENARIO)
    assert sorted(reply.scenario.spaces) == ["lane", "mode", "speed"]


@pytest.mark.parametrize("outcome", [(0.25, False, False), (-3.5, True, False), (1e-9, False, True), (0.0, True, True)])
def test_step_returns_reward_and_flags_as_sent(sim, client, run, outcome):
    sim.outcome = outcome
    result = run(client.step(1))
    assert type(result) is tuple and len(result) == 5
    assert result[1:4] == outcome


@pytest.mark.parametrize("operation, args", [("reset", ()), ("step", (1,)), ("get_scenario", ()), ("close", ())])
def test_a_failed_call_reaches_the_caller(sim, client, run, operation, args):
    sim.fail = {"Reset", "Step", "GetScenario", "Close"}
    with pytest.raises(grpc.aio.AioRpcError) as failure:
        run(getattr(client, operation)(*args))
    assert failure.value.code() == grpc.StatusCode.UNKNOWN


def test_a_step_reply_over_the_receive_limit_raises_resource_exhausted(sim, run, logs, monkeypatch):
    monkeypatch.setenv("KAVREL_MAX_MESSAGE_MB", "1")  # read when the channel is made
    client = factory.make("sim-7", ENV_ID, sim.address)
    run.clients.append(client)
    run(client.init())

    async def big_step(action):
        return np.zeros(2**20 // 4 + 1, np.float32), 0.0, False, False, {}

    sim.Step = big_step
    with pytest.raises(grpc.aio.AioRpcError) as failure:
        run(client.step(1))
    assert failure.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    assert " vs. 1048576)" in failure.value.details()
    sim.Step = RecordingSimulator.Step.__get__(sim)
    assert run(client.step(2))[1:] == (0.5, False, False, {"action": 2})


@pytest.mark.parametrize("value", ["0", "2.5", "64MB", "2048"])
def test_a_message_limit_that_is_no_whole_number_of_mib_is_refused_naming_the_setting(run, monkeypatch, value):
    monkeypatch.setenv("KAVREL_MAX_MESSAGE_MB", value)
    client = factory.make("sim-7", ENV_ID, "127.0.0.1:1")
    with pytest.raises(ValueError, match=f"^KAVREL_MAX_MESSAGE_MB must be a whole number of MiB from 1 to 2047, "
                                         f"not {value}$"):
        run(client.init())


# ---------------------------------------------------------------- Step streams


@pytest.mark.parametrize("replies, expected", [(0, None), (1, (10, 0.5, True, False, {})), (2, (10, 0.5, True, False, {}))])
def test_every_step_opens_its_own_stream_and_reads_one_reply(run, replies, expected):
    servicer = StreamServicer(replies)
    served = Served(servicer)
    try:
        c = ClientImpl("sim-7", ENV_ID, served.address)
        run.clients.append(c)
        run(c.init())
        assert run(c.step(4)) == expected
        assert run(c.step(5)) == expected
        assert [[req.action for req in stream] for stream in servicer.streams] == [
            [Serializer.serialize(4)], [Serializer.serialize(5)]]
    finally:
        served.stop()


# ---------------------------------------------------------------- calls not waited for


def test_set_scenario_and_reward_func_reach_the_simulator(sim, client, run):
    assert run(client.set_scenario(SCENARIO)) is None
    assert run(client.set_reward_func({"goal": 1.5, "terms": ["speed"]})) is None
    gc.collect()  # the client, not the caller, holds the calls
    assert run.until(lambda: "SetScenario" in sim.calls and "SetRewardFunc" in sim.calls)

    request = sim.received["SetScenario"]
    assert type(request) is pb.SetScenarioRequest and request.scenario == Serializer.serialize(SCENARIO)
    assert Scenario.from_proto(request) == SCENARIO
    request = sim.received["SetRewardFunc"]
    assert type(request) is pb.SetRewardFuncRequest
    assert request.value == Serializer.serialize_stringify({"goal": 1.5, "terms": ["speed"]})


@pytest.mark.parametrize("operation, method, arg",
                         [("set_scenario", "SetScenario", SCENARIO), ("set_reward_func", "SetRewardFunc", 1.0)])
def test_a_failed_call_not_waited_for_is_logged_not_raised(sim, client, run, logs, operation, method, arg):
    sim.fail = {method}
    assert run(getattr(client, operation)(arg)) is None
    assert run.until(lambda: logs)
    [(message, tags)] = logs
    assert tags == [ENV_ID]
    assert message.startswith(method + " failed") and method + " refused" in message
    # The first failure is kept, named by its call, for the environment to raise.
    kept = client._call_failure
    assert isinstance(kept, grpc.aio.AioRpcError) and kept.kavrel_call == method
    assert method + " refused" in kept.details()
    run(getattr(client, operation)(arg))
    assert run.until(lambda: len(logs) == 2) and client._call_failure is kept
    run(client.reset())  # the client goes on
    assert sim.calls == [method, method, "Reset"]


def test_encoding_errors_raise_before_anything_is_sent(sim, client, run):
    with pytest.raises(TypeError):
        run(client.set_reward_func({1, 2}))  # not JSON
    with pytest.raises(ValueError, match="Unsupported"):
        run(client.step(object()))
    run(client.close())
    assert sim.calls == ["Close"]


# ---------------------------------------------------------------- through the simulator program


def test_an_episode_against_the_simulator_program(sim_process, run, logs):
    c = factory.make("sim-line", "LineSim-v0", sim_process.address)
    run.clients.append(c)
    run(c.init())
    assert (c.spec.id, c.spec.max_episode_steps) == ("LineSim-v0", 20)
    assert c.action_space == gym.spaces.Discrete(2) and c.observation_space.shape == (1,)
    assert run(c.get_scenario()).scenario == pb.Scenario()  # none set yet

    scenario = Scenario({"start": 2})
    assert run(c.set_scenario(scenario)) is None
    assert run.until(lambda: run(c.get_scenario()).scenario == Serializer.serialize(scenario))
    observation, info = run(c.reset())
    assert observation.tolist() == [2.0] and info == {"start": 2}
    assert run(c.step(1))[1:4] == (-0.01, False, False)
    observation, reward, terminated, truncated, info = run(c.step(1))
    assert (observation.tolist(), reward, terminated, truncated, info) == ([4.0], 1.0, True, False, {"steps": 2})
    assert run(c.close()) is None


def test_camera_frames_cross_both_ways_through_the_simulator_program(run, logs):
    from simfixtures import SimProcess
    from sims.camera import FRAME, frame

    with SimProcess("sims.camera:CameraSim") as proc:
        c = factory.make("sim-camera", "CameraSim-v0", proc.address)
        run.clients.append(c)
        run(c.init())  # the spaces' bounds alone are 50 MB
        assert c.observation_space.shape == c.action_space.shape == FRAME
        observation, _ = run(c.reset())
        assert observation.shape == FRAME and (observation == 7).all()
        observation, reward, _, _, info = run(c.step(frame(9)))  # the frame goes to the simulator and back
        assert (observation == 9).all() and (reward, info) == (9.0, {"bytes": 6220800})


@pytest.mark.parametrize("server_mb, client_mb, call, details", [
    # The simulator's limit is lower: it refuses the action, and cannot send the frame of Reset.
    ("4", None, "step", "Received message larger than max (6220"),
    ("4", None, "reset", "SERVER: Sent message larger than max (6220"),
    # The trainer's is: it cannot send the action, nor take the frame.
    (None, "4", "step", "Sent message larger than max (6220"),
    (None, "4", "reset", "message larger than max (6220"),
])
def test_a_frame_over_a_message_limit_fails_its_call_naming_size_and_limit(run, logs, monkeypatch, server_mb,
                                                                          client_mb, call, details):
    from simfixtures import SimProcess
    from sims.camera import frame

    if client_mb:
        monkeypatch.setenv("KAVREL_MAX_MESSAGE_MB", client_mb)
    args = ["--max-message-mb", server_mb] if server_mb else []
    with SimProcess("sims.camera:FrameSim", *args) as proc:
        c = factory.make("sim-frame", "FrameSim-v0", proc.address)
        run.clients.append(c)
        run(c.init())
        with pytest.raises(grpc.aio.AioRpcError) as failure:
            run(c.step(frame(9)) if call == "step" else c.reset())
        assert failure.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        assert details in failure.value.details() and " vs. 4194304)" in failure.value.details()
        assert run(c.step(np.zeros(3)))[1] == 0.0  # the simulator goes on
