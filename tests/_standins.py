"""Temporary stand-ins for kit modules not yet built in this tree (codec, sink,
interceptor, crash hook). install() puts one in sys.modules only where the real
module cannot be imported."""

import importlib
import json
import os
import sys
import threading
import types

import numpy as np


def _pb():
    from kavrel.proto.kavrel.v1 import main_pb2

    return main_pb2


def _serialize(x):
    pb = _pb()
    import gymnasium as gym
    from gymnasium.envs.registration import EnvSpec

    if isinstance(x, gym.spaces.Box):
        return pb.Space(box=pb.SpaceBox(low=pb.SpaceBoxBound(values=x.low.ravel().tolist()),
                                        high=pb.SpaceBoxBound(values=x.high.ravel().tolist()),
                                        shape=list(x.shape)))
    if isinstance(x, gym.spaces.Discrete):
        return pb.Space(discrete=pb.SpaceDiscrete(n=int(x.n), start=int(x.start)))
    if isinstance(x, EnvSpec):
        return _serialize({"id": x.id, "max_episode_steps": x.max_episode_steps})
    if x is None:
        return pb.DataType(none=pb.DataTypeNone())
    if isinstance(x, (bool, np.bool_)):
        return pb.DataType(bool=bool(x))
    if isinstance(x, (int, np.integer)):
        return pb.DataType(int32=int(x)) if -2**31 <= x < 2**31 else pb.DataType(int64=int(x))
    if isinstance(x, (float, np.floating)):
        return pb.DataType(float=float(x))
    if isinstance(x, str):
        return pb.DataType(string=x)
    if isinstance(x, tuple):
        return pb.DataType(tuple=pb.DataTypeTuple(values=[_serialize(v) for v in x]))
    if isinstance(x, dict):
        return pb.DataType(map=pb.DataTypeMap(values={k: _serialize(v) for k, v in x.items()}))
    if isinstance(x, (list, np.ndarray)):
        a = np.asarray(x)
        return pb.DataType(array=pb.DataTypeArray(values=a.tobytes(), shape=list(a.shape), dtype=a.dtype.name))
    raise ValueError(f"[Serializer] Unsupported Type: {type(x)}")


def _deserialize(m):
    pb = _pb()
    if isinstance(m, pb.Stringified):
        return json.loads(m.value)
    if not isinstance(m, pb.DataType):
        raise ValueError(f"[Deserializer] Unsupported Type: {type(m)}")
    kind = m.WhichOneof("kind")
    if kind is None:
        raise ValueError(f"[Deserializer] Unsupported Type: {type(m)}")
    v = getattr(m, kind)
    if kind == "none":
        return None
    if kind == "tuple":
        return tuple(_deserialize(e) for e in v.values)
    if kind == "map":
        return {k: _deserialize(e) for k, e in v.values.items()}
    if kind == "array":
        return np.frombuffer(v.values, dtype=v.dtype).reshape(tuple(v.shape))
    return v


def _wrap_in_space(m):
    if not isinstance(m, _pb().Space):
        print(m)
        raise ValueError(f"Unsupported space type: {type(m)}")
    return m


def _deserialize_stringified(m):
    if not isinstance(m, _pb().Stringified):
        raise ValueError(f"[Deserializer] Unsupported type: {type(m)}")
    return json.loads(m.value)


class HistorianSink:
    def __init__(self, is_enabled=True):
        self.is_enabled = is_enabled
        self.items_processed = 0

    def add_item(self, item):
        self.items_processed += 1


def _interceptor_class():
    import grpc

    class TimeoutInterceptor(grpc.aio.ServerInterceptor):
        def __init__(self, timeout=15):
            if timeout is not None:
                self.thread = threading.Thread(target=self.check_calls, args=(timeout,), daemon=True)
                self.thread.start()

        def check_calls(self, timeout=15):
            global _counter
            import time

            _counter = 0
            while True:
                time.sleep(timeout)
                n, _counter = _counter, 0
                if n == 0:
                    os._exit(1)

        async def intercept_service(self, continuation, handler_call_details):
            global _counter
            _counter += 1
            return await continuation(handler_call_details)

    return TimeoutInterceptor


_counter = 0


def _module(name, **attrs):
    mod = types.ModuleType(name)
    mod.__dict__.update(attrs)
    return mod


def install():
    standins = {
        "kavrel.utils.serializer": lambda: _module(
            "kavrel.utils.serializer", Serializer=type("Serializer", (), {"serialize": staticmethod(_serialize)})),
        "kavrel.utils.deserializer": lambda: _module(
            "kavrel.utils.deserializer",
            Deserializer=type("Deserializer", (), {"deserialize": staticmethod(_deserialize)}),
            DeserializerDataType=type("DeserializerDataType", (), {
                "deserialize_stringified": staticmethod(_deserialize_stringified)})),
        "kavrel.utils.spacewriter": lambda: _module(
            "kavrel.utils.spacewriter",
            SerializerGymSpace=type("SerializerGymSpace", (), {"wrap_in_space": staticmethod(_wrap_in_space)})),
        "kavrel.grpc.server.eventsink": lambda: _module("kavrel.grpc.server.eventsink", HistorianSink=HistorianSink),
        "kavrel.grpc.server.interceptors.idlewatch": lambda: _module(
            "kavrel.grpc.server.interceptors.idlewatch", TimeoutInterceptor=_interceptor_class()),
        "kavrel.utils.servercrashhook": lambda: _module(
            "kavrel.utils.servercrashhook", handle_global_exception=lambda grpc_client: print("handle")),
    }
    for name, make in standins.items():
        try:
            importlib.import_module(name)
        except ImportError:
            sys.modules[name] = make()
