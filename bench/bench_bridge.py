"""Cost of awaiting through the C++ coroutine bridge, against the same
coroutine written in Python, in one run. Prints microseconds per awaited call
and the ratio."""
import asyncio
import time

from kavrel import _testkit as tk


async def py_passthrough(aw):
    return await aw


async def ready():
    return 1


async def loop_of(fn, n):
    for _ in range(n):
        await fn(ready())


def per_call(fn, n):
    loop = asyncio.new_event_loop()
    loop.run_until_complete(loop_of(fn, 1000))
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        loop.run_until_complete(loop_of(fn, n))
        best = min(best, (time.perf_counter() - t) / n)
    loop.close()
    return best * 1e6


def main(n=200_000):
    base = per_call(py_passthrough, n)
    cpp = per_call(tk.passthrough, n)
    print(f"python coroutine: {base:.3f} us/await")
    print(f"C++ coroutine:    {cpp:.3f} us/await")
    print(f"ratio C++/python: {cpp / base:.2f} (difference {cpp - base:+.3f} us)")


if __name__ == "__main__":
    main()
