"""A fair plain-Python codec of the wire's value messages, the baseline the
kit's codec benchmarks compare against: dispatch on `type(x) is`, members
written into the message in place, dtype texts cached."""
import numpy as np

from kavrel.proto.kavrel.v1 import main_pb2 as proto

DataType = proto.DataType
_INT32 = (-(2**31), 2**31 - 1)
_dtype_texts = {}


def dtype_text(dtype):
    text = _dtype_texts.get(dtype)
    if text is None:
        text = _dtype_texts[dtype] = str(dtype)
    return text


def serialize(data):
    t = type(data)
    if t not in _VALUE_TYPES:
        text = str(t)
        if "gymnasium.spaces" in text or "Scenario" in text or "gymnasium.envs.registration.EnvSpec" in text:
            raise NotImplementedError
    msg = DataType()
    fill(msg, data)
    return msg


def fill(msg, x):
    t = type(x)
    if t is float:
        msg.float = x
    elif t is np.ndarray:
        fill_array(msg.array, x)
    elif t is dict:
        if x:
            values = msg.map.values
            for k, v in x.items():
                fill(values[k], v)
        else:
            msg.map.SetInParent()
    elif t is int:
        if _INT32[0] <= x <= _INT32[1]:
            msg.int32 = x
        else:
            msg.int64 = x
    elif t is bool:
        msg.bool = x
    elif t is str:
        msg.string = x
    elif t is tuple:
        if x:
            add = msg.tuple.values.add
            for v in x:
                fill(add(), v)
        else:
            msg.tuple.SetInParent()
    elif t is list:
        fill_array(msg.array, np.array(x))
    elif x is None:
        msg.none.SetInParent()
    elif t is np.float64:
        msg.double = x
    elif t is np.int32:
        msg.int32 = x
    elif t is np.int64:
        msg.int64 = x
    else:
        raise ValueError("[Serializer] Unsupported Type: " + str(t))


def fill_array(arr_msg, arr):
    if arr.dtype.hasobject:
        raise ValueError("[Serializer] Unsupported Type: " + str(type(arr)))
    arr_msg.values = arr.tobytes()
    arr_msg.shape.extend(arr.shape)
    arr_msg.dtype = dtype_text(arr.dtype)


_VALUE_TYPES = {float, int, bool, str, tuple, list, dict, type(None), np.ndarray, np.float64, np.int32, np.int64}


def deserialize(msg):
    if type(msg) is DataType:
        return decode(msg)
    raise NotImplementedError


def decode(msg):
    kind = msg.WhichOneof("kind")
    if kind == "array":
        a = msg.array
        shape = tuple(a.shape)
        view = np.frombuffer(a.values, a.dtype)
        return view if len(shape) == 1 and shape[0] == len(view) else view.reshape(shape)
    if kind == "map":
        return {k: decode(v) for k, v in msg.map.values.items()}
    if kind == "tuple":
        return tuple([decode(v) for v in msg.tuple.values])
    if kind == "none":
        return None
    if kind is None:
        raise ValueError("[Deserializer] Unsupported Type: " + str(type(msg)))
    return getattr(msg, kind)
