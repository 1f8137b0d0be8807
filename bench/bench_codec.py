"""Cost of encoding and decoding typical observations through the kit's codec
(Serializer.serialize / Deserializer.deserialize), against a plain-Python codec
of the same messages written below, in one run. Prints microseconds per call
and the ratio kit/python for each observation."""
import time

import numpy as np

from kavrel.proto.kavrel.v1 import main_pb2 as proto
from kavrel.utils.deserializer import Deserializer
from kavrel.utils.serializer import Serializer


# ------------------------------------------------------------ plain-Python codec


def py_serialize(data):
    text = str(type(data))
    if "gymnasium.spaces" in text or "Scenario" in text or "gymnasium.envs.registration.EnvSpec" in text:
        raise NotImplementedError
    return py_value(data)


def py_value(data):
    if isinstance(data, bool):
        return proto.DataType(bool=data)
    if isinstance(data, int):
        return proto.DataType(int32=data) if -(2**31) <= data < 2**31 else proto.DataType(int64=data)
    if isinstance(data, np.int32):
        return proto.DataType(int32=data)
    if isinstance(data, np.int64):
        return proto.DataType(int64=data)
    if isinstance(data, np.float64):
        return proto.DataType(double=data)
    if isinstance(data, float):
        return proto.DataType(float=data)
    if isinstance(data, str):
        return proto.DataType(string=data)
    if isinstance(data, tuple):
        return proto.DataType(tuple=proto.DataTypeTuple(values=[py_value(v) for v in data]))
    if isinstance(data, (np.ndarray, list)):
        arr = data if isinstance(data, np.ndarray) else np.array(data)
        if arr.dtype.hasobject:
            raise ValueError("[Serializer] Unsupported Type: " + str(type(data)))
        return proto.DataType(
            array=proto.DataTypeArray(values=arr.tobytes(), shape=arr.shape, dtype=str(arr.dtype))
        )
    if isinstance(data, dict):
        return proto.DataType(map=proto.DataTypeMap(values={k: py_value(v) for k, v in data.items()}))
    if data is None:
        return proto.DataType(none=proto.DataTypeNone())
    raise ValueError("[Serializer] Unsupported Type: " + str(type(data)))


def py_deserialize(data):
    if "Space" in str(type(data)):
        raise NotImplementedError
    if isinstance(data, proto.DataType):
        return py_decode(data)
    raise ValueError("[Deserializer] Unsupported Type: " + str(type(data)))


def py_decode(data):
    kind = data.WhichOneof("kind")
    if kind in ("bool", "int32", "int64", "float", "double", "string"):
        return getattr(data, kind)
    if kind == "tuple":
        return tuple(py_decode(v) for v in data.tuple.values)
    if kind == "array":
        arr = data.array
        shape = tuple(arr.shape)
        if any(d < 0 for d in shape):
            raise ValueError("negative dimensions are not allowed in an array shape")
        return np.frombuffer(arr.values, dtype=arr.dtype).reshape(shape)
    if kind == "map":
        return {k: py_decode(v) for k, v in data.map.values.items()}
    if kind == "none":
        return None
    print(data)
    raise ValueError("[Deserializer] Unsupported Type: " + str(type(data)))


# ------------------------------------------------------------ timing

OBSERVATIONS = {
    "small float vector": np.linspace(-1, 1, 8, dtype=np.float32),
    "image uint8 84x84x3": np.random.default_rng(0).integers(0, 255, (84, 84, 3), dtype=np.uint8),
    "dict of arrays": {
        "position": np.zeros(3, np.float32),
        "velocity": np.ones(3, np.float32),
        "camera": np.zeros((64, 64, 3), np.uint8),
        "contacts": np.zeros(16, bool),
        "step": 12,
    },
}


def per_call(fn, arg, n):
    for _ in range(min(n, 1000)):
        fn(arg)
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(n):
            fn(arg)
        best = min(best, (time.perf_counter() - t) / n)
    return best * 1e6


def same(x, y):
    if isinstance(x, dict):
        return isinstance(y, dict) and x.keys() == y.keys() and all(same(x[k], y[k]) for k in x)
    if isinstance(x, np.ndarray):
        return isinstance(y, np.ndarray) and x.dtype == y.dtype and np.array_equal(x, y)
    return type(x) is type(y) and x == y


def check_same(obs):
    a, b = Serializer.serialize(obs), py_serialize(obs)
    assert a == b, "the two encoders disagree"
    assert same(Deserializer.deserialize(a), py_deserialize(b)), "the two decoders disagree"


def main(n=20_000):
    print(f"{'observation':22} {'op':7} {'python us':>10} {'kit us':>10} {'kit/python':>10}")
    for name, obs in OBSERVATIONS.items():
        check_same(obs)
        msg = Serializer.serialize(obs)
        for op, kit, base, arg in (
            ("encode", Serializer.serialize, py_serialize, obs),
            ("decode", Deserializer.deserialize, py_deserialize, msg),
        ):
            t_py = per_call(base, arg, n)
            t_kit = per_call(kit, arg, n)
            print(f"{name:22} {op:7} {t_py:10.2f} {t_kit:10.2f} {t_kit / t_py:10.2f}")


if __name__ == "__main__":
    main()
