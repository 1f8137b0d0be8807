"""Cost of encoding and decoding typical payloads through the kit's codec
entry points (Serializer.serialize / Deserializer.deserialize) against a fair
plain-Python codec of the same messages (bench/plain_codec.py: `type(x) is`
dispatch, in-place members, cached dtype texts), in one run. Prints the
median microseconds per call of several repeats and the ratio kit/python;
the goal is at most 1.0 everywhere and at most 0.7 on dicts and nested values.
Usage: python bench/bench_codec.py [calls per repeat]"""
import statistics
import sys
import time

import numpy as np

import plain_codec
from kavrel.utils.deserializer import Deserializer
from kavrel.utils.serializer import Serializer

PAYLOADS = {
    "scalar": (1.5, 1.0),
    "small mixed dict": ({"step": 12, "reward": 0.5, "name": "cart", "done": False}, 0.7),
    "4-float array": (np.linspace(-1, 1, 4, dtype=np.float32), 1.0),
    "image 84x84x3 uint8": (np.random.default_rng(0).integers(0, 255, (84, 84, 3), dtype=np.uint8), 1.0),
    "nested dict/list": ({"pose": {"position": [0.0, 1.0, 2.0], "angles": (0.1, 0.2)},
                          "sensors": {"lidar": {"hits": (1, 2, 3), "range": 12.5}, "ok": True},
                          "tags": ("a", "b", None)}, 0.7),
}


def compare(base, kit, arg, n, repeats=9):
    """Median microseconds per call of each, repeats taking turns so that a
    change in the machine's load reaches both."""
    for fn in (base, kit):
        for _ in range(min(n, 2000)):
            fn(arg)
    times = {base: [], kit: []}
    for _ in range(repeats):
        for fn in (base, kit):
            t = time.perf_counter()
            for _ in range(n):
                fn(arg)
            times[fn].append((time.perf_counter() - t) / n)
    return statistics.median(times[base]) * 1e6, statistics.median(times[kit]) * 1e6


def same(x, y):
    if isinstance(x, dict):
        return isinstance(y, dict) and x.keys() == y.keys() and all(same(x[k], y[k]) for k in x)
    if isinstance(x, tuple):
        return isinstance(y, tuple) and len(x) == len(y) and all(same(a, b) for a, b in zip(x, y))
    if isinstance(x, np.ndarray):
        return isinstance(y, np.ndarray) and x.dtype == y.dtype and np.array_equal(x, y)
    return type(x) is type(y) and x == y


def check_same(value):
    a, b = Serializer.serialize(value), plain_codec.serialize(value)
    assert a == b, "the two encoders disagree"
    assert same(Deserializer.deserialize(a), plain_codec.deserialize(b)), "the two decoders disagree"


def main(n):
    print(f"{'payload':22} {'op':7} {'python us':>10} {'kit us':>10} {'kit/python':>10} {'goal':>6}")
    for name, (value, goal) in PAYLOADS.items():
        check_same(value)
        msg = Serializer.serialize(value)
        for op, kit, base, arg in (
            ("encode", Serializer.serialize, plain_codec.serialize, value),
            ("decode", Deserializer.deserialize, plain_codec.deserialize, msg),
        ):
            t_py, t_kit = compare(base, kit, arg, n)
            print(f"{name:22} {op:7} {t_py:10.2f} {t_kit:10.2f} {t_kit / t_py:10.2f} {goal:6.1f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 20_000)
