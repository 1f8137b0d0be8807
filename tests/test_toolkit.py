"""The toolkit: classes built in C++ look and behave like hand-written Python."""
import abc
import asyncio
import copy
import inspect
import json
import linecache
import os
import pickle
import subprocess
import sys
import textwrap
import traceback

import cloudpickle
import grpc
import pytest

from kavrel import _testkit as tk
from kavrel._core import AttributeKeyError
from kavrel.grpc.server.stepstate import State
from kavrel.proto.kavrel.v1 import main_pb2 as pb
from kavrel.proto.kavrel.v1 import main_pb2_grpc as pb_grpc
from kavrel.utils.deserializer import Deserializer
from kavrel.utils.serializer import Serializer


def run(coro):
    return asyncio.new_event_loop().run_until_complete(coro)


# ---------------------------------------------------------------- abstract contract


def test_abstract_contract_refuses_incomplete_subclasses():
    assert isinstance(tk.Contract, abc.ABCMeta)
    with pytest.raises(TypeError, match="Make.*Reset.*Stream"):
        tk.Contract()

    class Half(tk.Contract):
        async def Make(self, env_id):
            return env_id

    with pytest.raises(TypeError, match="Reset"):
        Half()

    class Full(Half):
        async def Reset(self):
            return await super().Reset()

        async def Stream(self, items):
            yield items

    sim = Full()
    assert run(sim.Make("x")) == "x"
    assert run(sim.Reset()) is None  # the base body is empty


@pytest.mark.parametrize(
    "member, check",
    [
        ("Make", inspect.iscoroutinefunction),
        ("Reset", inspect.iscoroutinefunction),
        ("Stream", inspect.isasyncgenfunction),
    ],
)
def test_contract_members_are_real_python_functions(member, check):
    fn = getattr(tk.Contract, member)
    assert inspect.isfunction(fn) and check(fn)
    assert fn.__isabstractmethod__
    assert fn.__qualname__ == f"Contract.{member}"
    assert fn.__module__ == "kavrel._testkit"


def test_signatures_and_annotations_follow_the_parameter_list():
    assert str(inspect.signature(tk.Contract.Make)) == "(self, env_id: str)"
    assert str(inspect.signature(tk.Counter.__init__)) == "(self, start=0, *, step=1)"
    assert str(inspect.signature(tk.Counter.collect)) == "(self, *args, **kwargs)"


# ---------------------------------------------------------------- plain classes


def test_plain_class_members():
    c = tk.Counter(5, step=2)
    assert vars(c) == {"value": 5, "step": 2}
    assert c.incr() == 7 and c.incr(times=2) == 11
    assert c.doubled == 22
    assert tk.Counter.twice(4) == 8 and c.twice(1) == 2
    made = tk.Counter.make(3)
    assert type(made) is tk.Counter and made.value == 3
    assert c.collect(1, 2, a=3) == ((1, 2), {"a": 3})
    assert tk.Counter.kind == "counter"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tk.Counter(1, 2), "positional argument"),
        (lambda: tk.Counter(1, stride=2), "unexpected keyword argument 'stride'"),
        (lambda: tk.Counter().incr(1, 2), "positional argument"),
    ],
)
def test_arity_errors_come_from_python_at_call_time(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_missing_attribute_error_is_both_key_and_attribute_error():
    c = tk.Counter()
    with pytest.raises(KeyError):
        c.nothing
    with pytest.raises(AttributeError):
        c.nothing
    assert not hasattr(c, "nothing")
    assert getattr(c, "nothing", 7) == 7
    assert issubclass(AttributeKeyError, KeyError) and issubclass(AttributeKeyError, AttributeError)


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), (cloudpickle.dumps, pickle.loads)])
def test_classes_instances_and_bound_methods_pickle_by_reference(dumps, loads):
    c = tk.Counter(3, step=4)
    assert loads(dumps(tk.Counter)) is tk.Counter
    back = loads(dumps(c))
    assert type(back) is tk.Counter and vars(back) == vars(c)
    bound = loads(dumps(c.incr))
    assert bound() == 7
    assert loads(dumps(tk.add)) is tk.add
    assert vars(copy.deepcopy(c)) == vars(c)


# ---------------------------------------------------------------- coroutine bridge


async def later(value, delay=0.0):
    await asyncio.sleep(delay)
    return value


async def boom(exc):
    await asyncio.sleep(0)
    raise exc


def test_coroutines_are_lazy_and_return_through_the_bridge():
    before = tk.frames_destroyed()
    coro = tk.passthrough(later(1))
    assert inspect.iscoroutine(coro)
    assert tk.frames_destroyed() == before  # nothing ran yet
    assert run(coro) == 1
    assert run(tk.add(later(2, 0.01), later(3))) == 5
    assert run(tk.immediate((1, 2))) == (1, 2)  # a tuple result is not unpacked
    assert run(tk.nested(20)) == 20


@pytest.mark.parametrize("exc", [ValueError("v"), KeyError("k"), asyncio.TimeoutError(), SystemExit(3)])
def test_exceptions_keep_their_type(exc):
    with pytest.raises(type(exc)) as info:
        run(tk.passthrough(boom(exc)))
    assert info.value is exc
    assert info.traceback  # the Python frames survive


def test_cpp_raised_error_and_cpp_catching_python_error():
    with pytest.raises(ValueError, match="^bad thing$"):
        run(tk.raise_value_error("bad thing"))
    assert run(tk.recover(boom(KeyError("x")), KeyError)) == "recovered"
    with pytest.raises(ValueError):
        run(tk.recover(boom(ValueError("x")), KeyError))


def test_cpp_error_with_the_gil_released_reaches_python_with_the_gil_back():
    # Without the GIL taken back first, raising the error aborts the process.
    script = textwrap.dedent(
        """
        import threading
        from kavrel import _testkit as tk
        busy = threading.Thread(target=lambda: sum(range(10**6)))
        busy.start()
        for _ in range(3):
            try:
                tk.fail_without_gil("lost in C++")
            except RuntimeError as e:
                assert str(e) == "lost in C++", e
            else:
                raise AssertionError("no error")
        busy.join()
        print("ok")
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "ok\n"), proc.stderr[-2000:]


def test_await_of_a_non_awaitable_raises_type_error():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        run(tk.passthrough(42))


def test_cancellation_reaches_the_awaited_object_and_unwinds_the_frame():
    seen = []

    async def sleeper():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    async def main():
        task = asyncio.ensure_future(tk.passthrough(sleeper()))
        await asyncio.sleep(0.01)
        before = tk.frames_destroyed()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return tk.frames_destroyed() - before

    assert run(main()) == 1
    assert seen == ["cancelled"]


def test_close_of_suspended_and_unstarted_frames_frees_them():
    async def main():
        inner = asyncio.get_running_loop().create_future()
        coro = tk.passthrough(inner)
        before = tk.frames_destroyed()
        coro.send(None)  # suspended in the C++ await
        coro.close()
        assert tk.frames_destroyed() == before + 1
        unstarted = tk.passthrough(42)
        unstarted.close()

    run(main())


def test_timeout_around_a_cpp_coroutine():
    async def main():
        await asyncio.wait_for(tk.passthrough(asyncio.sleep(5)), 0.01)

    with pytest.raises(asyncio.TimeoutError):
        run(main())


# ---------------------------------------------------------------- grpc.aio


@pytest.fixture
def echo_server():
    loop = asyncio.new_event_loop()
    servicer = tk.EchoServicer()

    async def start():
        server = grpc.aio.server()
        pb_grpc.add_KavrelServicer_to_server(servicer, server)
        port = server.add_insecure_port("127.0.0.1:0")
        await server.start()
        return server, port

    server, port = loop.run_until_complete(start())
    yield loop, servicer, f"127.0.0.1:{port}"
    loop.run_until_complete(server.stop(None))
    loop.close()


def test_cpp_servicer_served_by_grpc_aio(echo_server):
    loop, servicer, address = echo_server

    async def main():
        async with grpc.aio.insecure_channel(address) as channel:
            stub = pb_grpc.KavrelStub(channel)
            made = await stub.Make(pb.MakeRequest(envId="cart"))

            async def requests():
                for i in range(3):
                    yield pb.StepRequest(action=pb.DataType(int32=i))

            replies = [r async for r in stub.Step(requests())]
            with pytest.raises(grpc.aio.AioRpcError) as err:
                await stub.Close(pb.CloseRequest())
            again = await stub.Make(pb.MakeRequest(envId="again"))
            return made, replies, err.value, again

    made, replies, err, again = loop.run_until_complete(main())
    assert made.spec.string == "cart" and again.spec.string == "again"
    assert [(r.observation.int32, r.reward) for r in replies] == [(0, 1.0), (1, 2.0), (2, 3.0)]
    assert err.code() == grpc.StatusCode.UNKNOWN and "closing is refused" in err.details()
    assert servicer.calls == ["Make", "Step", "Step", "Step", "Make"]


# ---------------------------------------------------------------- Ray


def test_built_class_as_ray_actor(ray_local):
    import ray

    Remote = ray.remote(tk.Counter)
    handle = Remote.remote(10, step=5)
    assert ray.get(handle.incr.remote(times=2)) == 20
    assert ray.get(handle.collect.remote(1, k=2)) == ((1,), {"k": 2})
    ray.kill(handle)


# ---------------------------------------------------------------- threads


@pytest.mark.parametrize("daemon", [True, False])
def test_threads_with_cpp_bodies_let_the_process_exit(daemon):
    # A daemon ticker that never ends, or a non-daemon one that ends by itself.
    ticks = -1 if daemon else 3
    # The main thread ends once the ticker has printed (the test answers on stdin), not after a pause.
    script = textwrap.dedent(
        f"""
        import sys
        from kavrel import _testkit as tk
        t = tk.start_ticker({daemon}, {ticks}, 0.01)
        assert t.daemon is {daemon}
        sys.stdin.readline()
        print("main done", flush=True)
        """
    )
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    first = child.stdout.readline()
    out, err = child.communicate("go\n", timeout=60)
    proc = subprocess.CompletedProcess(child.args, child.returncode, first + out, err)
    assert proc.returncode == 0, proc.stderr
    assert "tick 0" in proc.stdout and "main done" in proc.stdout
    assert "Fatal" not in proc.stderr and "terminate" not in proc.stderr


def test_exit_while_a_cpp_thread_prints_does_not_crash():
    # The interpreter ends a daemon thread that wants the GIL back, e.g. in the
    # middle of print; unwinding its C++ frames then crashed the exit (most runs).
    script = textwrap.dedent(
        """
        import sys
        from kavrel import _testkit as tk
        tk.start_ticker(True, -1, 0.001)
        sys.stdin.readline()
        """
    )
    for _ in range(10):
        proc = subprocess.run([sys.executable, "-c", script], input="go\n", capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])


# A thread the kit did not start, inside kit C++ that calls back into Python
# when the interpreter exits: the interpreter ends it there, and the unwind
# must not release Python objects while the main thread finalizes.
EXIT_BODIES = {
    "add_item with a dict record": """
        from kavrel.grpc.server.eventsink import HistorianSink
        sink = HistorianSink()
        def work():
            sink.add_item({"method": "Step", "category": "req", "data": {"i": 1}})
        """,
    "add_item with a message record": """
        from kavrel.grpc.server.eventsink import HistorianSink
        from kavrel.proto.kavrel.v1 import main_pb2 as pb
        sink = HistorianSink()
        res = pb.StepResponse(observation=pb.DataType(string="o"), reward=1.0, terminated=True)
        def work():
            sink.add_item({"method": "Step", "category": "res", "data": res})
        """,
    "codec round trip": """
        import gymnasium.spaces as gs
        import numpy as np
        from kavrel.utils.serializer import Serializer
        from kavrel.utils.deserializer import Deserializer
        # Spaces: the codec calls their Python code both ways.
        value = {"obs": np.arange(8.0), "space": gs.Dict({"a": gs.Box(-1, 1, (3,)), "b": gs.Discrete(4)})}
        def work():
            Deserializer.deserialize(Serializer.serialize(value["obs"]))
            Deserializer.deserialize(Serializer.serialize(value["space"]))
        """,
}

# PyGILState_Check answers yes on every thread once a sub-interpreter exists.
EXIT_BODIES["codec round trip after a sub-interpreter"] = """
        import _xxsubinterpreters
        _xxsubinterpreters.create()""" + EXIT_BODIES["codec round trip"]

EXIT_MAIN = """
import threading
started = threading.Event()
def loop():
    n = 0
    while True:
        work()
        n += 1
        if n == 50:
            started.set()
threading.Thread(target=loop, daemon=True).start()
started.wait()
"""


# Solo: ten children racing their own exit each; under the sanitizer, a loaded
# machine has made one of them die in the sanitizer's own unwinding handler.
@pytest.mark.solo
@pytest.mark.parametrize("body", EXIT_BODIES.values(), ids=EXIT_BODIES.keys())
def test_exit_while_a_user_thread_is_inside_kit_code(body):
    script = textwrap.dedent(body) + EXIT_MAIN
    env = {**os.environ, "DAPR_HTTP_PORT": "1"}  # the sink's posts fail at once, on 127.0.0.1
    children = [subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True) for _ in range(10)]
    results = [(child.communicate(timeout=120)[1], child.returncode) for child in children]
    assert [code for _, code in results] == [0] * 10, [err[-6000:] for err, code in results if code]


def test_the_exit_guard_tells_the_thread_holding_the_gil_after_a_sub_interpreter():
    # Asked from C++ holding the GIL, then with it released: before and after a
    # sub-interpreter exists, on the main thread and on another.
    script = textwrap.dedent(
        """
        import threading, _xxsubinterpreters
        from kavrel import _testkit as tk
        seen = [tk.gil_held()]
        _xxsubinterpreters.create()
        seen.append(tk.gil_held())
        thread = threading.Thread(target=lambda: seen.append(tk.gil_held()))
        thread.start()
        thread.join()
        print(seen)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "[(True, False), (True, False), (True, False)]\n"), proc.stderr


def test_a_child_forked_after_the_exit_hook_runs_kit_threads():
    # Forked at exit, after the kit's hook: the child's kit threads must not
    # park at their first guarded call as if the child were exiting too.
    script = textwrap.dedent(
        """
        import atexit, os

        def fork_at_exit():
            pid = os.fork()
            if pid == 0:
                ticker = tk.start_ticker(False, 3, 0.01)
                ticker.join(10)
                os._exit(1 if ticker.is_alive() else 0)
            print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)

        atexit.register(fork_at_exit)  # before the kit's exit hook, so it runs after it
        from kavrel import _testkit as tk
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "tick 0\ntick 1\ntick 2\nchild 0\n"), proc.stderr


# ---------------------------------------------------------------- fast calls


@pytest.mark.parametrize(
    "fn, args, message",
    [
        (State.update, (), "State.update() missing 4 required positional arguments: "
                           "'self', 'state', 'action', and 'reward'"),
        (State.update, ("s",), "State.update() missing 3 required positional arguments: "
                               "'state', 'action', and 'reward'"),
        (State.update, ("s", 1, 2), "State.update() missing 1 required positional argument: 'reward'"),
        (State.update, ("s", 1, 2, 3, 4), "State.update() takes 4 positional arguments but 5 were given"),
        (Serializer.serialize, (), "Serializer.serialize() missing 1 required positional argument: 'data'"),
        (Serializer.serialize, (1, 2), "Serializer.serialize() takes 1 positional argument but 2 were given"),
        (Deserializer.deserialize_ndarray, (1, 2, 3),
         "Deserializer.deserialize_ndarray() takes 1 positional argument but 3 were given"),
    ],
)
def test_fast_call_checks_its_argument_count(fn, args, message):
    # The body behind a generated signature can be called past it: it words
    # the count error as the signature does.
    impl = fn.__globals__["_impl"]
    with pytest.raises(TypeError) as err:
        impl(*args)
    assert str(err.value) == message
    with pytest.raises(TypeError) as err:
        fn(*args)
    assert str(err.value) == message


# ---------------------------------------------------------------- tracebacks


def test_traceback_through_a_kit_method_names_its_module():
    from kavrel.agent.agent import Agent

    class Unknown:
        def get_id(self):
            return "nope"

    with pytest.raises(Exception, match="Could not find skill `nope`") as err:
        Agent({}).add_edge(Unknown(), Unknown())
    frame = [f for f in traceback.extract_tb(err.value.__traceback__) if f.name == "add_edge"][-1]
    text = "".join(traceback.format_exception(err.value))
    assert (f'File "<kavrel.agent.agent>", line {frame.lineno}, in add_edge\n'
            "    return _impl(self, parent_skill, child_skill)\n") in text
    assert inspect.getsourcefile(Agent.add_edge) == "<kavrel.agent.agent>"
    assert inspect.getsource(Agent.add_edge).startswith("def add_edge(self, parent_skill, child_skill):\n")


def failing_calls():
    yield "incr", tk.Counter.incr, lambda: tk.Counter().incr("twice")
    yield "raise_value_error", tk.raise_value_error, lambda: run(tk.raise_value_error("boom"))
    yield "fail_without_gil", tk.fail_without_gil, lambda: tk.fail_without_gil("boom")
    yield "twice", tk.Counter.twice, lambda: tk.Counter.twice(None)


def test_each_trampoline_of_a_module_shows_its_own_line():
    lines = set()
    for name, fn, call in failing_calls():
        with pytest.raises(Exception) as err:
            call()
        frame = [f for f in traceback.extract_tb(err.value.__traceback__) if f.name == name][-1]
        source, first = inspect.getsourcelines(fn)
        assert frame.filename == "<kavrel._testkit>", name
        # The line the traceback shows is the function's own body line.
        assert source[0].startswith(("def " + name + "(", "async def " + name + "(")), name
        assert (frame.lineno, frame.line) == (first + 1, source[1].strip()), name
        lines.add(frame.lineno)
    assert len(lines) == 4
    # The module's text in linecache, appended to by each trampoline.
    size, _, text, name = linecache.cache["<kavrel._testkit>"]
    assert name == "<kavrel._testkit>" and size == len("".join(text).encode())
    assert all(line.endswith("\n") for line in text) and len(text) >= max(lines)


# ---------------------------------------------------------------- wiring

WIRED = ["pb", "json", "dumps", "JSONEncoder", "Deserializer", "logger", "LIMIT"]


def test_declarations_are_bound_in_order_before_init_code_runs():
    assert tk._wired_at_init == WIRED
    assert [k for k in vars(tk) if not k.startswith("__")][:len(WIRED)] == WIRED
    assert (tk.pb, tk.json, tk.dumps, tk.JSONEncoder, tk.Deserializer) == (
        pb, json, json.dumps, json.JSONEncoder, Deserializer)
    assert tk.logger.name == "kavrel._testkit" and tk.LIMIT == 3
    assert tk.decoder_part() is json.decoder.JSONDecoder
    # The capsule taken through the declaration is the deserializer's own entry.
    msg = Serializer.serialize({"a": (1, "x", None)})
    assert tk.deserialize_fast(msg) == Deserializer.deserialize(msg) == {"a": (1, "x", None)}


@pytest.mark.parametrize("name", WIRED + ["nested"])
def test_original_while_the_module_attribute_is_the_one_bound_at_load(name, monkeypatch):
    assert tk.originals()[name]
    monkeypatch.setattr(tk, name, 5)
    assert not tk.originals()[name]
    if name == "LIMIT":
        assert tk.limit() == 5
    monkeypatch.undo()
    assert all(tk.originals().values())
    assert tk.limit() == 3


@pytest.mark.parametrize("kind, attr", [("collaborator", "late"), ("own", "late_own"), ("part", "late_part")])
def test_a_declaration_read_before_its_module_was_wired_raises(kind, attr):
    with pytest.raises(RuntimeError) as err:
        tk.read_unbound(kind)
    assert str(err.value) == (f"{attr} is read before its module was wired: "
                              "the module's init must call kv::wire(m) first")


def test_a_method_bound_to_a_class_without_it_names_the_class():
    # Counter's metaclass is `type`: the error names the class itself.
    with pytest.raises(AttributeError, match="^Counter defines no method absent$"):
        tk.bind_absent(tk.Counter)
    with pytest.raises(TypeError, match="^<class 'int'> is not a class$"):
        tk.bind_absent(5)


class SubCounter(tk.Counter):
    pass


class SubEncoder(json.JSONEncoder):
    pass


@pytest.mark.parametrize("method, cls, sub", [("incr", tk.Counter, SubCounter),
                                              ("encode", json.JSONEncoder, SubEncoder)])
def test_method_original_unless_replaced_on_the_class_or_instance_or_subclassed(method, cls, sub, monkeypatch):
    obj = cls()
    assert tk.method_original(method, obj)
    assert not tk.method_original(method, sub())
    monkeypatch.setattr(obj, method, lambda *a: None, raising=False)
    assert not tk.method_original(method, obj)
    monkeypatch.undo()
    assert tk.method_original(method, obj)
    monkeypatch.setattr(cls, method, lambda *a: None)
    assert not tk.method_original(method, obj)
    monkeypatch.undo()
    assert tk.method_original(method, obj)


# ---------------------------------------------------------------- a failed init

# Imports `module` twice while `blocked` cannot be imported (the same
# ImportError both times), then once it can, and runs `use` with the module as m.
REINIT = """
import importlib, sys
module, blocked, use = sys.argv[1:]
sys.modules[blocked] = None
errors = []
for _ in range(2):
    try:
        importlib.import_module(module)
    except ImportError as e:
        errors.append((str(e), repr(e.__cause__)))
assert len(errors) == 2 and errors[0] == errors[1] and blocked in errors[0][1], errors
del sys.modules[blocked]
m = importlib.import_module(module)
exec(use)
print("used")
"""

USE_TESTKIT = """
    import asyncio, json
    from kavrel.utils.serializer import Serializer
    assert all(m.originals().values())
    assert m.method_original("incr", m.Counter()) and m.method_original("encode", json.JSONEncoder())
    assert m.decoder_part() is json.decoder.JSONDecoder
    assert m.deserialize_fast(Serializer.serialize({"a": (1, "x")})) == {"a": (1, "x")}
    assert asyncio.run(m.nested(3)) == 3
    m.LIMIT = 5
    assert m.limit() == 5  # the handles reach the module imported last
    """

REINIT_CASES = {
    "eventsink without requests": ("kavrel.grpc.server.eventsink", "requests", """
        assert m.logger.name == m.__name__ and m.POST_TIMEOUT_S == 5.0
        m.HistorianSink(False)
        """),
    "codec without numpy": ("kavrel.utils.deserializer", "numpy", """
        import numpy as np
        from kavrel.utils.serializer import Serializer
        back = m.Deserializer.deserialize(Serializer.serialize({"a": np.arange(3)}))
        assert back["a"].tolist() == [0, 1, 2], back
        """),
    # Fails among its declarations; after them, with classes built.
    "testkit while wiring": ("kavrel._testkit", "kavrel.utils.deserializer", USE_TESTKIT),
    "testkit after wiring": ("kavrel._testkit", "kavrel.proto.kavrel.v1.main_pb2_grpc", USE_TESTKIT),
}


@pytest.mark.parametrize("module, blocked, use", REINIT_CASES.values(), ids=REINIT_CASES.keys())
def test_a_module_whose_init_failed_imports_afresh_once_the_cause_is_gone(module, blocked, use):
    proc = subprocess.run([sys.executable, "-c", REINIT, module, blocked, textwrap.dedent(use)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.endswith("used\n"), (proc.returncode, proc.stderr[-3000:])
