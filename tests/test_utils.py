"""Shared utilities: the Ray actor proxy, the attribute dictionary, the
exception-routing decorator, the crash hooks and the convergence test."""
import copy
import importlib
import os
import pickle
import subprocess
import sys
import textwrap

import cloudpickle
import pytest

from kavrel import _testkit as tk
from kavrel._core import AttributeKeyError
from kavrel.decorators.guarded import guarded
from kavrel.utils.actor import Actor, ActorMethodCallableProxy
from kavrel.utils.dotdict import AttrDict
from kavrel.utils.math import reward_history_converged


# ---------------------------------------------------------------- Actor

# Ray workers import this module by name to build these classes.


class Tally:
    """Remote state that tells one remote object from another."""

    def __init__(self, name, start, *, step=1):
        self.name, self.value, self.step = name, start, step

    def add(self, times=1, *, extra=0):
        self.value += self.step * times + extra
        return self.value

    def describe(self):
        return self.name, self.value, self.step

    def fail(self, text):
        raise ValueError(text)


class Holder:
    """Holds an Actor the way an environment creator's owner does."""

    def __init__(self, tally):
        self.tally = tally

    def bump(self):
        return self.tally.add(), sorted(self.tally._callable_proxies), os.getpid()


class Refuses:
    def __init__(self, why):
        raise ValueError("refused: " + why)

    def ping(self):
        return "pong"


def call_creator(creator):
    return creator()


class TallyUser:
    def __init__(self, tally):
        self.tally = tally

    def bump(self):
        return self.tally.add(extra=10)


def test_actor_runs_the_class_remotely(ray_local):
    a = Actor(Tally, "t", 10, step=5)
    assert (a.args, a.kwargs, a._cls) == (("t", 10), {"step": 5}, Tally)
    assert a._callable_proxies == {}
    assert a.describe() == ("t", 10, 5)  # constructor saw all three arguments
    assert a.add(2, extra=1) == 21  # keyword arguments reach the remote method
    assert a.add() == 26

    # One cached proxy per name; the handle carries the hooks of the last one.
    assert a.add is a.add and list(a._callable_proxies) == ["describe", "add"]
    assert isinstance(a.add, ActorMethodCallableProxy) and a.add._method_name == "add"
    assert a._actor_handle.__getstate__.__self__ is a.add

    with pytest.raises(ValueError, match="bad news"):
        a.fail("bad news")

    # Any name yields a proxy; a name the remote class lacks fails only when called.
    assert hasattr(a, "no_such_method")
    with pytest.raises(AttributeError):
        a.no_such_method()
    assert "no_such_method" in a._callable_proxies

    # Local members answer first; built-in protocols act on the local object.
    assert a.args == ("t", 10)
    assert {a: 1}[a] == 1 and a == a and a != Actor.__new__(Actor)
    with pytest.raises(TypeError):
        len(a)
    assert a.describe() == ("t", 26, 5)


@pytest.fixture
def kit_counter():
    """A kit class, its functions left as they were: Ray gives each function
    of a class it makes an actor of a signature with one more parameter."""
    yield tk.Counter
    for fn in vars(tk.Counter).values():
        getattr(fn, "__dict__", {}).pop("__signature__", None)


def test_actor_over_a_kit_class_and_remote_constructor_errors(ray_local, kit_counter):
    counter = Actor(kit_counter, 10, step=5)
    assert counter.incr(times=2) == 20 and counter.collect(1, k=2) == ((1,), {"k": 2})

    # Ray checks the arguments locally: no Actor is made.
    with pytest.raises(TypeError, match="start"):
        Actor(Tally, "only-a-name")
    # The constructor waits for nothing: a failing remote constructor shows at the first call.
    broken = Actor(Refuses, "no")
    with pytest.raises(ray_local.exceptions.RayActorError, match="refused: no"):
        broken.ping()

    with pytest.raises(TypeError):
        ActorMethodCallableProxy(counter._actor_handle, 5)


def test_actor_copies_reach_the_same_remote_object(ray_local):
    a = Actor(Tally, "shared", 0)
    a.describe()

    # Pickled into a Ray task inside a bound method, as RLlib ships env creators.
    task = ray_local.remote(call_creator)
    value, proxies, pid = ray_local.get(task.remote(Holder(a).bump))
    assert (value, proxies) == (1, ["add", "describe"]) and pid != os.getpid()

    # Pickled into a Ray actor's constructor.
    user = ray_local.remote(TallyUser).remote(a)
    assert ray_local.get(user.bump.remote()) == 12

    # cloudpickle (what Ray and RLlib use; Ray's remote class is not picklable
    # by reference) restores the attribute dictionary, proxies included.
    back = pickle.loads(cloudpickle.dumps(a))
    assert back is not a and (back.args, back.kwargs, back._cls) == (("shared", 0), {}, Tally)
    assert list(back._callable_proxies) == ["describe"] and back.describe is not a.describe
    assert back.add() == a.describe()[1]

    # A deep copy of a configuration shares the Actor itself.
    config = {"env": {"sim_mgr": a, "id": "x"}}
    copied = copy.deepcopy(config)
    assert copied["env"]["sim_mgr"] is a and copied["env"] is not config["env"]
    assert a.describe() == ("shared", 13, 1)
    ray_local.kill(user)


def test_calling_the_actor_itself_makes_a_new_remote_object_and_fails_in_ray_get(ray_local):
    a = Actor(Tally, "t", 1)
    with pytest.raises(Exception, match="ObjectRef"):
        a("other", 2)
    assert a.describe() == ("t", 1, 1)


# ---------------------------------------------------------------- AttrDict


@pytest.mark.parametrize(
    "make",
    [
        lambda: AttrDict({"id": "Cart-v1", "max_episode_steps": 50}),
        lambda: AttrDict([("id", "Cart-v1"), ("max_episode_steps", 50)]),
        lambda: AttrDict(id="Cart-v1", max_episode_steps=50),
    ],
    ids=["mapping", "pairs", "keywords"],
)
def test_attrdict_construction_like_dict(make):
    d = make()
    assert d == {"id": "Cart-v1", "max_episode_steps": 50} and isinstance(d, dict)
    assert d.id == "Cart-v1" and d.max_episode_steps == 50


def test_attrdict_attribute_and_item_access_are_one():
    source = {"id": "a"}
    d = AttrDict(source)
    d.max_episode_steps = 7
    d["reward_threshold"] = 1.5
    assert d["max_episode_steps"] == 7 and d.reward_threshold == 1.5
    assert "id" in d and len(d) == 3 and list(d) == ["id", "max_episode_steps", "reward_threshold"]
    assert source == {"id": "a"}  # a shallow copy of the mapping
    assert vars(d) == {}  # nothing is an instance attribute

    # Dictionary methods win the read; the write still goes to the key.
    d.items = "stored"
    assert d["items"] == "stored" and callable(d.items)

    d.nested = {"a": 1}
    assert type(d.nested) is dict
    with pytest.raises(AttributeError):
        d.nested.a
    assert type(d.copy()) is dict

    with pytest.raises(AttributeError):
        del d.id
    assert d.id == "a"


def _copy_result(r):
    return type(r), dict(r), r.id


@pytest.mark.parametrize(
    "probe, expected",
    [
        (lambda d: hasattr(d, "missing"), False),
        (lambda d: getattr(d, "missing", "default"), "default"),
        (lambda d: _copy_result(copy.copy(d)), (AttrDict, {"id": "x", "n": [1]}, "x")),
        (lambda d: _copy_result(copy.deepcopy(d)), (AttrDict, {"id": "x", "n": [1]}, "x")),
        (lambda d: _copy_result(pickle.loads(pickle.dumps(d))), (AttrDict, {"id": "x", "n": [1]}, "x")),
        (lambda d: _copy_result(cloudpickle.loads(cloudpickle.dumps(d))), (AttrDict, {"id": "x", "n": [1]}, "x")),
    ],
    ids=["hasattr", "getattr-default", "copy", "deepcopy", "pickle", "cloudpickle"],
)
def test_attrdict_absent_attribute_probes_answer(probe, expected):
    assert probe(AttrDict(id="x", n=[1])) == expected


def test_attrdict_absent_attribute_is_key_and_attribute_error():
    d = AttrDict(id="x")
    with pytest.raises(KeyError) as info:
        d.missing
    assert isinstance(info.value, AttributeError) and type(info.value) is AttributeKeyError
    assert info.value.args == ("missing",)
    deep = copy.deepcopy(AttrDict(n=[1]))
    assert deep.n == [1]


# ---------------------------------------------------------------- guarded


class Subject:
    def __init__(self):
        self.seen = []

    def handle_exception(self, e):
        self.seen.append(("handle_exception", e))

    def on_error(self, e):
        self.seen.append(("on_error", e))

    def explode(self, e):
        raise RuntimeError("handler failed")


class Bare:
    pass


class Shy:
    @property
    def handle_exception(self):
        raise LookupError("lookup fails")


ERR = ValueError("boom")


@pytest.mark.parametrize(
    "owner, method, raised, outcome",
    [
        (Subject, None, None, ("returns", None)),
        (Subject, None, ERR, ("handled", "handle_exception")),
        (Subject, "on_error", ERR, ("handled", "on_error")),
        (Bare, "on_error", ERR, ("raises", ERR)),
        (Bare, None, ERR, ("raises", ERR)),
        (Shy, None, ERR, ("raises", ERR)),  # a failing lookup counts as no handler
        (Subject, None, KeyboardInterrupt(), ("raises", KeyboardInterrupt)),
        (Subject, None, SystemExit(2), ("raises", SystemExit)),
        (Subject, "explode", ERR, ("raises", RuntimeError)),
        (Subject, 5, ERR, ("raises", TypeError)),
    ],
    ids=["no-error", "default-handler", "named-handler", "named-absent", "no-handler",
         "lookup-fails", "keyboard-interrupt", "system-exit", "handler-raises", "non-text-name"],
)
def test_guarded_routes_exceptions(owner, method, raised, outcome):
    decorator = guarded() if method is None else guarded(method)

    def run(self, a, *rest, k=None):
        if raised is not None:
            raise raised
        return (a, rest, k)

    wrapped = decorator(run)
    obj = owner()
    kind, what = outcome
    if kind == "returns":
        assert wrapped(obj, 1, 2, k=3) == (1, (2,), 3)
        assert wrapped(self=obj, a=4) == (4, (), None)
        assert obj.seen == []
    elif kind == "handled":
        assert wrapped(obj, 1) is None
        assert obj.seen == [(what, raised)] and obj.seen[0][1] is raised
    elif isinstance(what, BaseException):
        with pytest.raises(type(what)) as info:
            wrapped(obj, 1)
        assert info.value is what
    else:
        with pytest.raises(what) as info:
            wrapped(obj, 1)
        if what is RuntimeError:
            assert info.value.__context__ is raised
        if isinstance(obj, Subject):
            assert obj.seen == []


def test_guarded_as_a_decorator():
    class Sim:
        def __init__(self):
            self.errors = []

        def handle_exception(self, e):
            self.errors.append(e)

        @guarded()
        def step(self, x):
            """Steps."""
            return 1 / x

    sim = Sim()
    assert sim.step(2) == 0.5 and sim.step(0) is None
    assert [type(e) for e in sim.errors] == [ZeroDivisionError]
    assert Sim.step.__name__ == "wrapped" and Sim.step.__doc__ is None
    assert guarded()(Sim.step) is not guarded()(Sim.step)


# ---------------------------------------------------------------- crash hooks


def run_script(body):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize(
    "side, install_lines, crash_lines",
    [
        ("servercrashhook", "handle\nhandle\n", "Handling exception\n"),
        ("clientcrashhook", "", ""),
    ],
)
@pytest.mark.parametrize("message", ["boom", ""])
def test_crash_hook_reports_an_uncaught_exception(side, install_lines, crash_lines, message):
    proc = run_script(
        f"""
        import sys
        from kavrel.utils import {side} as hook
        assert hook.handle_global_exception(None) is None
        hook.handle_global_exception(object())  # installing twice
        assert sys.excepthook is hook.handle_exception
        raise ValueError({message!r})
        """
    )
    report = "Unhandled exception occurred: <class 'ValueError'> " + message + "\n"
    assert proc.stdout == install_lines + crash_lines + report
    assert proc.stderr == "" and proc.returncode == 1


@pytest.mark.parametrize("side", ["servercrashhook", "clientcrashhook"])
def test_crash_hook_arity_and_keyword_call(side, capsys):
    hook = importlib.import_module(f"kavrel.utils.{side}")
    for call in (lambda: hook.handle_global_exception(), lambda: hook.handle_global_exception(1, 2),
                 lambda: hook.handle_exception(ValueError, ValueError("x"))):
        with pytest.raises(TypeError):
            call()
    assert hook.handle_exception(exc_type=KeyError, exc_value=KeyError("k"), exc_traceback=None) is None
    assert capsys.readouterr().out.endswith("Unhandled exception occurred: <class 'KeyError'> 'k'\n")


# ---------------------------------------------------------------- convergence


@pytest.mark.parametrize(
    "threshold, rewards, converged",
    [
        (0.0, [], False),
        (1.0, [1.0], True),
        (1.0, [0.5, 1.5], True),  # the mean, not the last value
        (1.01, [0.5, 1.5], False),
        (5, (4, 6, 5), True),
        (10.0, [0.0] * 50 + [10.0] * 100, True),  # only the last 100 count
        (10.0, [0.0] * 50 + [10.0] * 99, False),
        (1.0, [float("nan")], False),
    ],
)
def test_reward_history_converged(threshold, rewards, converged):
    assert reward_history_converged(threshold, rewards) is converged


def test_reward_history_converged_takes_numpy_rewards():
    import numpy as np

    assert reward_history_converged(np.float32(0.5), np.array([0.25, 0.75], dtype=np.float32)) is True
