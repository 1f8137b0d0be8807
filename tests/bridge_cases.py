"""Cases for the coroutine bridge, each run alone in a fresh interpreter by
test_bridge.py (`python bridge_cases.py CASE`), so that a crash fails one case.

Kit coroutines are driven raw (the C++ object behind the generated `async def`)
and through asyncio; kit async generators (`_testkit.resilient`) raw and with
`async for`.
"""
import asyncio
import sys

import pytest

from kavrel import _testkit as tk


def raw(fn):
    """The C++ body behind a generated coroutine function: returns the kit's own object."""
    return fn.__globals__["_impl"]


class Tick:
    """Yields "tick" once, then returns `value`."""

    def __init__(self, value="done"):
        self.value = value

    def __await__(self):
        yield "tick"
        return self.value


class Fail:
    """Yields "tick" once, then raises."""

    def __init__(self, exc=None):
        self.exc = exc or ValueError("boom")

    def __await__(self):
        yield "tick"
        raise self.exc


class Catcher:
    """Handles a ValueError thrown in at its yield, then returns, or yields once more."""

    def __init__(self, then="return"):
        self.then = then

    def __await__(self):
        try:
            yield "tick"
        except ValueError:
            if self.then == "yield":
                yield "again"
            return "caught"
        return "plain"


class CatchCancel:
    """Waits for good; on cancellation returns "survived", after one more await if asked."""

    def __init__(self, await_again=False):
        self.await_again = await_again

    def __await__(self):
        try:
            yield from asyncio.get_running_loop().create_future().__await__()
        except asyncio.CancelledError:
            if self.await_again:
                yield from asyncio.sleep(0).__await__()
            return "survived"


def stop_value(step):
    with pytest.raises(StopIteration) as info:
        step()
    return info.value.value


def destroys_one_frame(body):
    before = tk.frames_destroyed()
    body()
    assert tk.frames_destroyed() == before + 1


# ---------------------------------------------------------------- coroutines, driven directly


def coro_send_error_handled_then_returns():
    c = raw(tk.recover)(Fail(), ValueError)
    assert c.send(None) == "tick"
    assert stop_value(lambda: c.send(None)) == "recovered"


def coro_next_error_handled_then_returns():
    c = raw(tk.recover)(Fail(), ValueError)
    assert next(c) == "tick"
    assert stop_value(lambda: next(c)) == "recovered"


def coro_throw_handled_in_body_then_returns():
    c = raw(tk.recover)(Tick(), ValueError)
    assert c.send(None) == "tick"
    assert stop_value(lambda: c.throw(ValueError("thrown"))) == "recovered"


def coro_throw_legacy_signature_handled_in_body():
    c = raw(tk.recover)(Tick(), ValueError)
    c.send(None)
    assert stop_value(lambda: c.throw(ValueError, ValueError("thrown"), None)) == "recovered"


def coro_throw_handled_in_body_then_awaits_again():
    def run():
        c = raw(tk.recover_then_await)(Tick(), ValueError, Tick("second"))
        assert c.send(None) == "tick"
        assert c.throw(ValueError("thrown")) == "tick"
        assert stop_value(lambda: c.send(None)) == (True, "second")

    destroys_one_frame(run)


def coro_throw_caught_below_then_returns():
    c = raw(tk.passthrough)(Catcher("return"))
    c.send(None)
    assert stop_value(lambda: c.throw(ValueError("thrown"))) == "caught"


def coro_throw_caught_below_then_yields():
    c = raw(tk.passthrough)(Catcher("yield"))
    c.send(None)
    assert c.throw(ValueError("thrown")) == "again"
    assert stop_value(lambda: c.send(None)) == "caught"


def coro_throw_unhandled_ends_the_frame():
    def run():
        c = raw(tk.recover_then_await)(Tick(), KeyError, Tick())
        c.send(None)
        with pytest.raises(ValueError, match="thrown"):
            c.throw(ValueError("thrown"))
        with pytest.raises(RuntimeError, match="cannot reuse"):
            c.send(None)

    destroys_one_frame(run)


def coro_throw_into_unstarted_frame():
    c = raw(tk.passthrough)(Tick())
    with pytest.raises(ValueError):
        c.throw(ValueError("early"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def coro_close_while_suspended():
    def run():
        c = raw(tk.passthrough)(Catcher())
        c.send(None)
        assert c.close() is None
        with pytest.raises(RuntimeError, match="cannot reuse"):
            c.send(None)

    destroys_one_frame(run)


# ---------------------------------------------------------------- async generators, driven directly


def agen_send_error_handled_then_yields():
    g = tk.resilient([Fail(), Tick("b")], ValueError)
    a = g.__anext__()
    assert a.send(None) == "tick"
    assert stop_value(lambda: a.send(None)) == "recovered"
    a = g.__anext__()
    assert a.send(None) == "tick"
    assert stop_value(lambda: a.send(None)) == "b"
    with pytest.raises(StopAsyncIteration):
        g.__anext__().send(None)


def agen_throw_handled_in_body_then_yields():
    g = tk.resilient([Tick()], ValueError)
    a = g.__anext__()
    a.send(None)
    assert stop_value(lambda: a.throw(ValueError("thrown"))) == "recovered"


def agen_throw_caught_below_then_yields():
    g = tk.resilient([Catcher("yield")], ValueError)
    a = g.__anext__()
    a.send(None)
    assert a.throw(ValueError("thrown")) == "again"
    assert stop_value(lambda: a.send(None)) == "caught"


def agen_asend_and_athrow_at_a_yield():
    g = tk.resilient([Tick("a"), Tick("b")], ValueError)
    a = g.asend(None)
    assert a.send(None) == "tick"
    assert stop_value(lambda: a.send(None)) == "a"
    assert stop_value(lambda: g.athrow(ValueError("at the yield")).send(None)) == "caught"
    a = g.__anext__()
    assert a.send(None) == "tick"
    assert stop_value(lambda: a.send(None)) == "b"


def agen_athrow_unhandled_at_a_yield_ends_it():
    def run():
        g = tk.resilient([Tick("a"), Tick("b")], ValueError)
        a = g.__anext__()
        a.send(None)
        stop_value(lambda: a.send(None))
        with pytest.raises(KeyError):
            g.athrow(KeyError("k")).send(None)
        with pytest.raises(StopAsyncIteration):
            g.__anext__().send(None)

    destroys_one_frame(run)


def agen_aclose_while_suspended():
    def run():
        g = tk.resilient([Catcher()], ValueError)
        g.__anext__().send(None)
        assert stop_value(lambda: g.aclose().send(None)) is None
        with pytest.raises(StopAsyncIteration):
            g.__anext__().send(None)

    destroys_one_frame(run)


def agen_close_of_its_awaitable():
    def run():
        g = tk.resilient([Catcher()], ValueError)
        a = g.__anext__()
        a.send(None)
        assert a.close() is None

    destroys_one_frame(run)


# ---------------------------------------------------------------- through asyncio


def asyncio_executor_failure_caught_then_awaits_again():
    def physics():
        raise RuntimeError("physics")

    async def main():
        loop = asyncio.get_running_loop()
        failing = loop.run_in_executor(None, physics)
        return await tk.recover_then_await(failing, RuntimeError, asyncio.sleep(0, "after"))

    assert asyncio.run(main()) == (True, "after")


def asyncio_executor_failure_caught_then_returns():
    def physics():
        raise RuntimeError("physics")

    async def main():
        return await tk.recover(asyncio.get_running_loop().run_in_executor(None, physics), RuntimeError)

    assert asyncio.run(main()) == "recovered"


def cancel_task(awaitable_factory):
    async def main():
        task = asyncio.ensure_future(awaitable_factory())
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        task.cancel()
        return await task

    return asyncio.run(main())


def asyncio_cancel_caught_below_then_returns():
    assert cancel_task(lambda: tk.passthrough(CatchCancel())) == "survived"


def asyncio_cancel_caught_below_then_awaits_again():
    assert cancel_task(lambda: tk.passthrough(CatchCancel(await_again=True))) == "survived"


def asyncio_cancel_caught_in_body_then_awaits_again():
    async def body():
        never = asyncio.get_running_loop().create_future()
        return await tk.recover_then_await(never, asyncio.CancelledError, asyncio.sleep(0, "after"))

    assert cancel_task(body) == (True, "after")


def asyncio_cancel_caught_below_in_async_for():
    async def body():
        return [item async for item in tk.resilient([CatchCancel(await_again=True), asyncio.sleep(0, "b")], ValueError)]

    assert cancel_task(body) == ["survived", "b"]


def asyncio_cancel_caught_in_generator_body():
    async def body():
        never = asyncio.get_running_loop().create_future()
        return [item async for item in tk.resilient([never, asyncio.sleep(0, "b")], asyncio.CancelledError)]

    assert cancel_task(body) == ["recovered", "b"]


CASES = {name: fn for name, fn in list(globals().items())
         if name.startswith(("coro_", "agen_", "asyncio_")) and callable(fn)}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
    print("ok")
