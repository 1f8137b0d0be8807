"""Wire codec: values, arrays, gymnasium spaces, scenarios and environment specs
to wire messages and back, through the entry points and the per-kind codecs."""

import collections
import dataclasses
import enum
import inspect
import math
import re
import subprocess
import sys
import warnings

import gymnasium.spaces as gs
import numpy as np
import pytest
from google.protobuf import json_format
from gymnasium.envs.registration import EnvSpec

from kavrel.agent.scenario.FixedScenario import FixedScenario
from kavrel.agent.scenario.RangeScenario import RangeScenario
from kavrel.agent.scenario.Scenario import Scenario
from kavrel.proto.kavrel.v1 import main_pb2 as proto
from kavrel.utils import deserializer as deserializer_mod
from kavrel.utils import envspecreader as envspecreader_mod
from kavrel.utils import envspecwriter as envspecwriter_mod
from kavrel.utils import serializer as serializer_mod
from kavrel.utils import spacereader as spacereader_mod
from kavrel.utils import spacewriter as spacewriter_mod
from kavrel.utils import valuereader as valuereader_mod
from kavrel.utils import valuewriter as valuewriter_mod
from kavrel.utils.deserializer import Deserializer, DeserializerDataType
from kavrel.utils.envspecreader import DeserializerGymEnv
from kavrel.utils.envspecwriter import SerializerGymEnv
from kavrel.utils.serializer import Serializer
from kavrel.utils.spacereader import DeserializerGymSpace
from kavrel.utils.spacewriter import SerializerGymSpace
from kavrel.utils.valuewriter import SerializerDataType

ENC = "[Serializer] Unsupported Type: "
DEC = "[Deserializer] Unsupported Type: "


def roundtrip(value):
    return Deserializer.deserialize(Serializer.serialize(value))


def same(a, b):
    """Deep equality that tells arrays, tuples and scalar kinds apart."""
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    if isinstance(a, dict):
        return type(b) is dict and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return type(b) is tuple and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


# ------------------------------------------------------------ modules and classes


@pytest.mark.parametrize(
    "module, names",
    [
        (valuewriter_mod, ["proto", "np", "SerializerDataType"]),
        (valuereader_mod, ["json", "proto", "np", "DeserializerDataType"]),
        (spacewriter_mod, ["proto", "gym_space", "np", "SerializerDataType", "SerializerGymSpace"]),
        (spacereader_mod, ["proto", "gym_space", "np", "DeserializerGymSpace"]),
        (envspecwriter_mod, ["SerializerDataType", "EnvSpec", "SerializerGymEnv"]),
        (envspecreader_mod, ["DeserializerGymEnv"]),
        (serializer_mod, ["json", "np", "proto", "SerializerDataType", "SerializerGymEnv", "SerializerGymSpace",
                          "Serializer"]),
        (deserializer_mod, ["json", "proto", "np", "DeserializerDataType", "DeserializerGymSpace", "Deserializer"]),
    ],
)
def test_module_binds_its_names(module, names):
    public = [k for k in vars(module) if not k.startswith("_")]
    assert public == names


def test_codec_classes_are_namespaces_of_functions():
    plain = {"serialize_space_box", "serialize_space_discrete", "serialize_space_tuple", "serialize_space_dict",
             "serialize_scenario_dict", "serialize_space_multi_binary", "serialize_space_multi_discrete",
             "serialize_space_text", "serialize_space_sequence", "serialize_space_graph", "serialize_space_constant"}
    members = [k for k in vars(SerializerGymSpace) if not k.startswith("__")]
    assert members == ["wrap_in_space", "serialize", "serialize_space_generic", "serialize_space_box",
                       "serialize_space_discrete", "serialize_space_tuple", "serialize_space_dict",
                       "serialize_scenario_dict", "serialize_space_multi_binary", "serialize_space_multi_discrete",
                       "serialize_space_text", "serialize_space_sequence", "serialize_space_graph",
                       "serialize_space_constant"]
    for name in members:
        kind = type(inspect.getattr_static(SerializerGymSpace, name))
        assert kind is (type(lambda: 0) if name in plain else staticmethod), name
    for cls in (SerializerDataType, DeserializerDataType, DeserializerGymSpace, SerializerGymEnv, DeserializerGymEnv,
                Serializer, Deserializer):
        for name, member in vars(cls).items():
            if not name.startswith("__"):
                assert isinstance(member, staticmethod), (cls, name)
                assert inspect.isfunction(member.__func__)
    def ops(cls):
        return [k for k in vars(cls) if not k.startswith("__")]

    assert ops(Serializer) == ["serialize", "serialize_helper", "serialize_stringify", "serialize_ndarray"]
    assert ops(Deserializer) == ["deserialize", "deserialize_ndarray", "deserialize_stringified"]
    assert ops(DeserializerGymSpace)[:3] == ["unwrap_space", "deserialize", "deserialize_space_box"]
    assert len(ops(DeserializerGymSpace)) == 11


@pytest.mark.parametrize(
    "function, annotations",
    [
        (DeserializerDataType.deserialize, {"data": proto.DataType, "return": "object"}),
        (DeserializerDataType.deserialize_stringified, {"msg": proto.Stringified}),
        (Serializer.serialize_ndarray, {"arr": np.ndarray, "return": proto.NumpyArray}),
        (Deserializer.deserialize_ndarray, {"msg": proto.NumpyArray, "return": np.ndarray}),
        (Deserializer.deserialize_stringified, {"msg": proto.Stringified}),
        (SerializerGymSpace.serialize_space_box, {"box": gs.Box, "return": proto.SpaceBox}),
        (SerializerGymSpace.serialize_space_discrete, {"discrete": gs.Discrete, "return": proto.SpaceDiscrete}),
        (SerializerGymSpace.serialize_space_tuple, {"tuple": gs.Tuple, "return": proto.SpaceTuple}),
        (DeserializerGymSpace.deserialize_space_box, {"msg": proto.SpaceBox, "return": gs.Box}),
        (DeserializerGymSpace.deserialize_space_tuple, {"msg": proto.SpaceTuple, "return": gs.Tuple}),
        (SerializerDataType.serialize, {}),
        (SerializerGymSpace.serialize_space_dict, {}),
        (DeserializerGymSpace.deserialize_space_dict, {}),
    ],
)
def test_declared_types(function, annotations):
    assert function.__annotations__ == annotations


def test_collaborators_are_looked_up_at_call_time(monkeypatch):
    class Stub:
        @staticmethod
        def serialize(data):
            return ("stub", data)

    monkeypatch.setattr(serializer_mod, "SerializerDataType", Stub)
    assert Serializer.serialize(1) == ("stub", 1)
    monkeypatch.setattr(spacewriter_mod, "SerializerDataType", Stub)
    with pytest.raises(TypeError):  # the stub's tuple is no DataType message
        SerializerGymSpace.serialize(7)


# ------------------------------------------------------------ scalars

BIG = 2**31


class Color(enum.IntEnum):
    RED = 3


@pytest.mark.parametrize(
    "value, member, back",
    [
        (True, "bool", True),
        (False, "bool", False),
        (0, "int32", 0),
        (BIG - 1, "int32", BIG - 1),
        (-BIG, "int32", -BIG),
        (BIG, "int64", BIG),
        (-BIG - 1, "int64", -BIG - 1),
        (2**63 - 1, "int64", 2**63 - 1),
        (-(2**63), "int64", -(2**63)),
        (Color.RED, "int32", 3),
        (np.int32(-7), "int32", -7),
        (np.int32(2**31 - 1), "int32", 2**31 - 1),
        (np.int64(1), "int64", 1),
        (np.int64(2**40), "int64", 2**40),
        (np.float64(0.1), "double", 0.1),
        (0.1, "float", float(np.float32(0.1))),
        (1e39, "float", math.inf),
        ("", "string", ""),
        ("héllo", "string", "héllo"),
        (np.str_("np"), "string", "np"),
        (None, "none", None),
    ],
)
def test_scalar(value, member, back):
    msg = Serializer.serialize(value)
    assert isinstance(msg, proto.DataType)
    assert msg.WhichOneof("kind") == member
    out = Deserializer.deserialize(msg)
    assert same(back, out)


NESTABLE = [True, 0, -BIG, BIG, -(2**63), Color.RED, np.int32(-7), np.int64(2**40), np.float64(0.1), 0.1, 1e39,
            "", "héllo", np.str_("np"), None, np.arange(6, dtype=np.int16).reshape(2, 3), [1.5, 2.5],
            np.zeros(0, np.float32), np.array(1.0, np.float32), np.arange(4)[::2], (), {}]


def test_nested_members_encode_as_each_alone():
    # Dictionaries and tuples may take a faster way than their members alone:
    # the message, its map order and its nested members stay the same.
    value = {f"k{i}": member for i, member in enumerate(NESTABLE)}
    value["tuple"] = tuple(NESTABLE)
    value["deep"] = nest = {}
    for _ in range(60):
        nest["d"] = nest = {}
    expected = proto.DataType()
    for key, member in value.items():
        expected.map.values[key].CopyFrom(Serializer.serialize(member))
    msg = Serializer.serialize(value)
    assert msg == expected
    assert list(msg.map.values.keys()) == list(expected.map.values.keys())


NUMPY_SCALARS = [np.bool_(True), np.int8(-5), np.int16(5), np.int32(-5), np.int64(5), np.int64(-5),
                 np.int64(2**40), np.longlong(5), np.uint8(5), np.uint16(5), np.uint32(5), np.uint64(5),
                 np.float16(0.5), np.float32(0.5), np.float64(0.1), np.longdouble(0.5), np.complex64(1j),
                 np.complex128(1j), np.str_("np"), np.bytes_(b"np"), np.datetime64(1, "s"),
                 np.timedelta64(1, "s")]


def encoding(value):
    """The message for `value`, or the error it gets."""
    try:
        return Serializer.serialize(value)
    except Exception as e:  # noqa: BLE001 - compared as a value
        return type(e), str(e)


@pytest.mark.parametrize("scalar", NUMPY_SCALARS, ids=lambda x: f"{type(x).__name__}({x})")
def test_numpy_scalars_encode_alike_alone_and_in_containers(scalar):
    alone = encoding(scalar)
    if isinstance(alone, tuple):  # refused: refused as a member too, with the same error
        for value in ({"a": scalar}, (scalar,), {"a": (1, {"b": scalar})}):
            assert encoding(value) == alone
    else:
        assert encoding({"a": scalar, "b": 1}).map.values["a"] == alone
        assert encoding((scalar, 1)).tuple.values[0] == alone
        assert encoding({"a": (1, {"b": scalar})}).map.values["a"].tuple.values[1].map.values["b"] == alone
    # A list goes as an array: the element keeps its type there.
    out = Deserializer.deserialize(Serializer.serialize([scalar]))
    expected = np.array([scalar])
    assert out.dtype == expected.dtype and out.tolist() == expected.tolist()


@pytest.mark.parametrize(
    "member, error, text",
    [(2**63, ValueError, "out of range"), ("\ud800", UnicodeEncodeError, "surrogates"),
     (np.float32(1.0), ValueError, "Unsupported Type"), (np.array([None]), ValueError, "Unsupported Type"),
     ({1: "one"}, ValueError, r"^\[Serializer\] Unsupported key: 1 of <class 'int'> \(the keys of a dict must be texts\)$")],
)
def test_nested_member_errors_are_those_of_the_member(member, error, text, capsys):
    for value in ({"a": 1, "b": member}, (1, member), {"a": (member,)}):
        with pytest.raises(error, match=text):
            Serializer.serialize(value)


def test_python_float_goes_as_32_bits():
    assert roundtrip(0.1) != 0.1


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1])
def test_integer_beyond_64_bits_is_refused_by_protobuf(value):
    with pytest.raises(ValueError, match="out of range"):
        Serializer.serialize(value)


@pytest.mark.parametrize(
    "value, type_text",
    [
        (np.float32(1.0), "<class 'numpy.float32'>"),
        (np.bool_(True), "<class 'numpy.bool_'>"),
        (np.int8(1), "<class 'numpy.int8'>"),
        (np.uint32(1), "<class 'numpy.uint32'>"),
        (np.float16(1), "<class 'numpy.float16'>"),
        (np.complex128(1j), "<class 'numpy.complex128'>"),
        (1j, "<class 'complex'>"),
        (b"raw", "<class 'bytes'>"),
        ({1, 2}, "<class 'set'>"),
        (object(), "<class 'object'>"),
        ((1, gs.Discrete(2)), "<class 'gymnasium.spaces.discrete.Discrete'>"),
        ({"a": gs.Discrete(2)}, "<class 'gymnasium.spaces.discrete.Discrete'>"),
        ({"a": (1, (2, {3}))}, "<class 'set'>"),
    ],
)
def test_unsupported_value(value, type_text, capsys):
    with pytest.raises(ValueError) as err:
        Serializer.serialize(value)
    assert str(err.value) == ENC + type_text
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------ arrays

ARRAYS = [
    ([1, 2, 3], np.array([1, 2, 3]), "int64", [3]),
    ([], np.array([]), "float64", [0]),
    ([[1, 2], [3, 4]], np.array([[1, 2], [3, 4]]), "int64", [2, 2]),
    ([True, False], np.array([True, False]), "bool", [2]),
    (["ab", "c"], np.array(["ab", "c"]), "<U2", [2]),
    (np.arange(6, dtype=np.float32).reshape(2, 3), None, "float32", [2, 3]),
    (np.array(5.5), None, "float64", []),
    (np.zeros((0, 3), np.int16), None, "int16", [0, 3]),
    (np.arange(12).reshape(3, 4).T, None, "int64", [4, 3]),
    (np.arange(20, dtype=np.uint8)[::3], None, "uint8", [7]),
    (np.asfortranarray(np.arange(6.0).reshape(2, 3)), None, "float64", [2, 3]),
    (np.arange(6, dtype=">i4"), None, ">i4", [6]),
    (np.array(["2024-01-02", "2025-03-04"], dtype="datetime64[s]"), None, "datetime64[s]", [2]),
    (np.array([(1, 2.0)], dtype=[("a", "<i4"), ("b", "<f8")])[0:1]["b"], None, "float64", [1]),
]


@pytest.mark.parametrize("value, expected, dtype, shape", ARRAYS)
def test_array(value, expected, dtype, shape):
    expected = value if expected is None else expected
    msg = Serializer.serialize(value)
    assert msg.WhichOneof("kind") == "array"
    assert msg.array.dtype == dtype
    assert list(msg.array.shape) == shape
    assert msg.array.values == np.asarray(expected).tobytes()
    out = Deserializer.deserialize(msg)
    assert same(np.asarray(expected), out)
    assert not out.flags.writeable and not out.flags.owndata
    with pytest.raises(ValueError):
        out[...] = 0


def test_array_result_is_a_view_over_the_message_bytes():
    msg = Serializer.serialize(np.arange(4, dtype=np.int32))
    out = Deserializer.deserialize(msg)
    base = out
    while isinstance(base, np.ndarray):
        base = base.base
    assert isinstance(base, bytes) and base == msg.array.values


def test_serialize_array_converts_with_numpy():
    msg = SerializerDataType.serialize_array((1.5, 2.5))
    assert (msg.array.dtype, list(msg.array.shape)) == ("float64", [2])


@pytest.mark.parametrize(
    "value",
    [
        [1, None],
        np.array([1, "x", None], dtype=object),
        np.zeros(2, dtype=[("a", "<i4"), ("b", "O")]),
    ],
)
def test_pointer_arrays_are_refused(value):
    with pytest.raises(ValueError, match=r"^\[Serializer\] Unsupported Type: <class 'numpy.ndarray'>"):
        Serializer.serialize(value)
    with pytest.raises(ValueError, match=r"^\[Serializer\] Unsupported Type: "):
        Serializer.serialize_ndarray(np.asarray(value, dtype=object))


def test_a_value_of_the_spaces_module_that_no_encoder_takes_is_refused():
    with pytest.raises(ValueError, match=r"^\[Serializer\] Unsupported Type: <class 'gymnasium.spaces.graph."
                                         r"GraphInstance'> \(the wire does not carry it\)$"):
        Serializer.serialize(gs.GraphInstance(np.zeros((1, 1)), None, None))


def test_a_multidiscrete_whose_nvec_is_not_one_row_is_refused_naming_its_shape():
    with pytest.raises(ValueError, match=r"^\[Serializer\] Unsupported space: a MultiDiscrete with nvec of shape "
                                         r"\(2, 2\) \(the wire carries a one-dimensional nvec\)$"):
        Serializer.serialize(gs.MultiDiscrete([[2, 3], [4, 5]]))


@pytest.mark.parametrize(
    "values, shape, dtype, error",
    [
        (b"\0" * 7, [2], "float32", "buffer size must be a multiple of element size"),
        (b"\0" * 12, [2], "float32", "cannot reshape"),
        (b"\0" * 4, [2], "float32", "cannot reshape"),
        (b"\0" * 8, [-1], "float32", "negative dimensions"),
        (b"\0" * 8, [2, -1], "float32", "negative dimensions"),
        (b"\0" * 8, [-2, -1], "float32", "negative dimensions"),
    ],
)
def test_array_byte_count_mismatch(values, shape, dtype, error):
    msg = proto.DataType(array=proto.DataTypeArray(values=values, shape=shape, dtype=dtype))
    with pytest.raises(ValueError, match=error):
        Deserializer.deserialize(msg)


# ------------------------------------------------------------ tuples and maps

Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "value, back",
    [
        ((), ()),
        ((1, "a", None, [1.0]), (1, "a", None, np.array([1.0]))),
        (Point(1, 2.5), (1, 2.5)),
        (((1,), ((2, ()),)), ((1,), ((2, ()),))),
        ({}, {}),
        ({"a": 1, "b": {"c": (1, "x"), "d": {}}}, {"a": 1, "b": {"c": (1, "x"), "d": {}}}),
        ({"obs": np.zeros((2, 2), np.uint8), "info": {"ok": True, "t": np.float64(0.5)}},
         {"obs": np.zeros((2, 2), np.uint8), "info": {"ok": True, "t": 0.5}}),
        (collections.OrderedDict(a=(True,)), {"a": (True,)}),
    ],
)
def test_nested(value, back):
    assert same(back, roundtrip(value))


def test_nesting_deeper_than_the_codec_limit_raises():
    value = ()
    for _ in range(100_000):
        value = (value,)
    with pytest.raises(ValueError, match=r"^\[Serializer\] Nesting deeper than 200 levels$"):
        Serializer.serialize(value)


def test_nesting_at_the_codec_limit_round_trips():
    value = 7
    for i in range(200):
        value = (value,) if i % 2 else {"k": value}
    assert roundtrip(value) == value


# Each case builds its deep value iteratively and runs at a raised recursion
# limit in a child process, where a C stack overflow is a crash, not an error.
DEEP_SETUP = """
import sys
import gymnasium.spaces as gs
from kavrel.proto.kavrel.v1 import main_pb2 as proto
from kavrel.utils.deserializer import Deserializer
from kavrel.utils.serializer import Serializer
sys.setrecursionlimit(100_000)

def deep_message(root, step, depth):
    cur = root
    for _ in range(depth):
        cur = step(cur)
    return root, cur
"""

DEEP_CASES = {
    "decode a 10^4-deep Space": """
root, leaf = deep_message(proto.Space(), lambda s: s.tuple.spaces.add(), 10_000)
leaf.discrete.n = 2
Deserializer.deserialize(root)""",
    "decode a 10^5-deep DataType": """
root, leaf = deep_message(proto.DataType(), lambda d: d.tuple.values.add(), 100_000)
leaf.int32 = 1
Deserializer.deserialize(root)""",
    "decode a 10^5-deep DataType map": """
root, leaf = deep_message(proto.DataType(), lambda d: d.map.values["k"], 100_000)
leaf.none.SetInParent()
Deserializer.deserialize(root)""",
    "encode a 10^5-deep tuple": """
value = ()
for _ in range(100_000):
    value = (value,)
Serializer.serialize(value)""",
    "encode a 10^5-deep dict": """
value = {}
for _ in range(100_000):
    value = {"k": value}
Serializer.serialize(value)""",
    "encode a 10^3-deep Tuple space": """
space = gs.Discrete(2)
for _ in range(1000):
    space = gs.Tuple((space,))
Serializer.serialize(space)""",
}


@pytest.mark.parametrize("body", DEEP_CASES.values(), ids=DEEP_CASES.keys())
def test_deep_nesting_at_a_raised_recursion_limit_is_a_value_error(body):
    script = DEEP_SETUP + "try:\n" + "".join("    " + line + "\n" for line in body.strip().splitlines())
    script += "except ValueError as e:\n    print('ValueError:', e)\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert re.fullmatch(r"ValueError: \[(Des|S)erializer\] Nesting deeper than 200 levels\n", proc.stdout)


def test_empty_datatype_prints_and_fails(capsys):
    with pytest.raises(ValueError) as err:
        DeserializerDataType.deserialize(proto.DataType())
    assert str(err.value) == DEC + "<class 'kavrel.proto.kavrel.v1.main_pb2.DataType'>"
    assert capsys.readouterr().out == "\n"


@pytest.mark.parametrize("message", [proto.Space(box=proto.SpaceBox()), proto.StepRequest(), proto.DataTypeTuple()],
                         ids=lambda m: type(m).__name__)
def test_value_decoder_refuses_messages_of_another_type(message, capsys):
    with pytest.raises(ValueError) as err:
        DeserializerDataType.deserialize(message)
    assert str(err.value) == f'Protocol message {type(message).__name__} has no "bool" field.'
    assert capsys.readouterr().out == ""
    with pytest.raises(AttributeError):
        DeserializerDataType.deserialize(5)


def test_empty_nested_datatype_prints_that_message(capsys):
    msg = proto.DataType(tuple=proto.DataTypeTuple(values=[proto.DataType(int32=1), proto.DataType()]))
    with pytest.raises(ValueError, match=r"^\[Deserializer\] Unsupported Type: "):
        Deserializer.deserialize(msg)
    assert capsys.readouterr().out == "\n"


# ------------------------------------------------------------ entry points


def test_serialize_routes_by_type_text():
    box = gs.Box(0, 1, (2,))
    assert Serializer.serialize(box) == SerializerGymSpace.serialize(box)
    assert isinstance(Serializer.serialize(np.zeros(2)), proto.DataType)
    assert Serializer.serialize_helper(5) == Serializer.serialize(5)
    # A wire message with "Scenario" in its class name goes to the space writer.
    with pytest.raises(AttributeError):
        Serializer.serialize(proto.SetScenarioRequest())


class UserBox(gs.Box):
    pass


class LocalSpec(EnvSpec):
    pass


@pytest.mark.parametrize(
    "value",
    [UserBox(0, 1, (2,)), LocalSpec(id="Local-v0", entry_point="x:y"),
     proto.NumpyArray(dtype="int8"), proto.Stringified(value="1")],
)
def test_classes_outside_the_routed_paths_go_to_the_value_writer(value):
    with pytest.raises(ValueError) as err:
        Serializer.serialize(value)
    assert str(err.value) == ENC + str(type(value))


def test_deserialize_routes_by_message():
    box = Deserializer.deserialize(proto.SpaceBox(low={"values": [0, 0]}, high={"values": [1, 1]}, shape=[2]))
    assert box == gs.Box(0, 1, (2,))
    assert Deserializer.deserialize(proto.Stringified(value='{"a": [1, 2]}')) == {"a": [1, 2]}
    arr = Deserializer.deserialize(Serializer.serialize_ndarray(np.arange(3)))
    assert same(np.arange(3), arr)


@pytest.mark.parametrize(
    "value",
    [5, None, proto.Scenario(), proto.SetScenarioRequest(), proto.StepRequest()],
)
def test_deserialize_refuses_what_it_has_no_rule_for(value):
    with pytest.raises(ValueError) as err:
        Deserializer.deserialize(value)
    assert str(err.value) == DEC + str(type(value))


@pytest.mark.parametrize(
    "value, text",
    [(None, "null"), ({"a": [1, 2.5, "x"]}, '{"a": [1, 2.5, "x"]}'), ({1: "a"}, '{"1": "a"}')],
)
def test_stringify(value, text):
    msg = Serializer.serialize_stringify(value)
    assert isinstance(msg, proto.Stringified) and msg.value == text
    back = Deserializer.deserialize_stringified(msg)
    assert back == DeserializerDataType.deserialize_stringified(msg)
    assert back == (None if value is None else {str(k): v for k, v in value.items()})


def test_stringify_refuses_what_json_cannot_encode():
    with pytest.raises(TypeError):
        Serializer.serialize_stringify({1, 2})
    with pytest.raises(ValueError):
        Deserializer.deserialize_stringified(proto.Stringified(value="{not json"))


@pytest.mark.parametrize(
    "arr",
    [np.arange(6, dtype=np.float32).reshape(2, 3), np.array([True, False]), np.array(["ab", "xyz"]),
     np.array(7, dtype=np.int16), np.zeros((0, 4)), np.arange(12).reshape(3, 4)[:, ::2]],
)
def test_ndarray_roundtrip(arr):
    msg = Serializer.serialize_ndarray(arr)
    assert isinstance(msg, proto.NumpyArray)
    assert (msg.dtype, list(msg.shape), msg.values) == (str(arr.dtype), list(arr.shape), arr.tobytes())
    out = Deserializer.deserialize_ndarray(msg)
    assert same(arr, out) and not out.flags.writeable


@pytest.mark.parametrize(
    "values, shape, dtype, expected",
    [
        (np.array([1, 2, 3], np.int32).tobytes(), [2], "int32", np.array([1, 2], np.int32)),
        (np.array([4.5], np.float32).tobytes(), [], "float32", np.array(4.5, np.float32)),
        (b"", [0, 3], "float64", np.zeros((0, 3))),
        (b"\0" * 8, [0], "float64", np.zeros(0)),
    ],
)
def test_deserialize_ndarray_reads_the_first_elements(values, shape, dtype, expected):
    out = Deserializer.deserialize_ndarray(proto.NumpyArray(dtype=dtype, shape=shape, values=values))
    assert same(expected, out) and not out.flags.writeable


@pytest.mark.parametrize(
    "values, shape, dtype, error, text",
    [
        (b"\0" * 7, [1], "float32", ValueError, "buffer size must be a multiple of element size"),
        (b"\0" * 4, [2], "float32", ValueError, "cannot reshape"),
        (b"\0" * 8, [2**40, 2**40], "float32", ValueError, "cannot reshape"),
        (b"\0" * 8, [-1], "float32", ValueError, "negative dimensions"),
        (b"\0" * 8, [2], "no-such-type", TypeError, "no-such-type"),
    ],
)
def test_deserialize_ndarray_refuses(values, shape, dtype, error, text):
    with pytest.raises(error, match=text):
        Deserializer.deserialize_ndarray(proto.NumpyArray(dtype=dtype, shape=shape, values=values))


@pytest.mark.parametrize("dtype, itemsize", [("U2147483647", -4), ("S0", 0), ("V0", 0)])
def test_item_sizes_of_zero_or_less_are_refused(dtype, itemsize):
    text = re.escape(f"[Deserializer] Unsupported dtype: {dtype} (item size {itemsize})")
    raw = proto.NumpyArray(dtype=dtype, shape=[1], values=b"\0" * 8)
    with pytest.raises(ValueError, match=text):
        Deserializer.deserialize_ndarray(raw)
    with pytest.raises(ValueError, match=text):
        Deserializer.deserialize(raw)
    value = proto.DataType(array=proto.DataTypeArray(dtype=dtype, shape=[1], values=b"\0" * 8))
    with pytest.raises(ValueError, match=text):
        Deserializer.deserialize(value)


def test_serialize_ndarray_needs_an_array():
    with pytest.raises(AttributeError):
        Serializer.serialize_ndarray([1, 2])


# ------------------------------------------------------------ space writer


@pytest.mark.parametrize(
    "value, member",
    [(True, "bool"), (7, "int32"), ("x", "string"), (2.5, "float"), (np.float64(0.5), "double"),
     (np.int32(3), "int32"), (np.int64(3), "int64")],
)
def test_constant(value, member):
    msg = SerializerGymSpace.serialize(value)
    assert isinstance(msg, proto.Space) and msg.WhichOneof("kind") == "constant"
    assert msg.constant.constant.WhichOneof("kind") == member


@pytest.mark.parametrize("value", [np.float32(1), np.bool_(True), np.int8(1), None, [1], (1,), {"a": 1}])
def test_serialize_gives_none_for_what_no_row_matches(value, capsys):
    assert SerializerGymSpace.serialize(value) is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "space, result_type",
    [
        (gs.Box(0, 1, (2,)), proto.SpaceBox),
        (gs.Discrete(3), proto.SpaceDiscrete),
        (gs.Tuple([gs.Discrete(2)]), proto.SpaceTuple),
        (gs.Dict({"a": gs.Discrete(2)}), proto.SpaceDict),
        (gs.MultiBinary(3), proto.Space),
        (gs.MultiDiscrete([2, 3]), proto.Space),
        (gs.Text(4), proto.Space),
        (gs.Sequence(gs.Discrete(2)), proto.Space),
        (gs.Graph(gs.Box(0, 1, (2,)), None), proto.Space),
    ],
)
def test_wrap_in_space(space, result_type):
    encoded = SerializerGymSpace.serialize(space)
    assert type(encoded) is result_type
    wrapped = SerializerGymSpace.wrap_in_space(encoded)
    assert isinstance(wrapped, proto.Space)
    assert SerializerGymSpace.wrap_in_space(wrapped) is wrapped
    kind = wrapped.WhichOneof("kind")
    assert [f.name for f, _ in wrapped.ListFields()] == [kind]
    if result_type is not proto.Space:
        assert getattr(wrapped, kind) == encoded
        wrapped.Clear()
        assert encoded.ByteSize() > 0  # the wrapper holds a copy


def test_wrap_in_space_constant():
    constant = proto.SpaceConstant(constant=proto.DataType(int32=4))
    assert SerializerGymSpace.wrap_in_space(constant).constant == constant


@pytest.mark.parametrize(
    "value, type_text",
    [(None, "<class 'NoneType'>"), (gs.Discrete(2), "<class 'gymnasium.spaces.discrete.Discrete'>"),
     (proto.DataType(), "<class 'kavrel.proto.kavrel.v1.main_pb2.DataType'>")],
)
def test_wrap_in_space_refuses(value, type_text, capsys):
    with pytest.raises(ValueError) as err:
        SerializerGymSpace.wrap_in_space(value)
    assert str(err.value) == "Unsupported action space type: " + type_text
    assert capsys.readouterr().out == f"{value}\n"


def test_box_bounds_shape_and_order():
    msg = SerializerGymSpace.serialize(gs.Box(0, 1, (2, 3)))
    assert list(msg.low.values) == [0] * 6 and list(msg.high.values) == [1] * 6 and list(msg.shape) == [2, 3]
    msg = SerializerGymSpace.serialize(gs.Box(np.array([[1, 2], [3, 4]]), 9, dtype=np.float64))
    assert list(msg.low.values) == [1, 2, 3, 4]


def test_box_bounds_travel_as_float32():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        msg = SerializerGymSpace.serialize(
            gs.Box(np.array([0.1, 2**24 + 1, -np.inf]), np.array([1e39, 2**25, np.inf]), dtype=np.float64))
    assert list(msg.low.values) == [float(np.float32(0.1)), 2.0**24, -math.inf]
    assert list(msg.high.values) == [math.inf, 2.0**25, math.inf]


def test_box_of_no_dimensions():
    msg = SerializerGymSpace.serialize(gs.Box(low=1.0, high=2.0, shape=(), dtype=np.float32))
    assert (list(msg.low.values), list(msg.high.values), list(msg.shape)) == ([1.0], [2.0], [])
    back = Deserializer.deserialize(msg)
    assert back == gs.Box(low=1.0, high=2.0, shape=(), dtype=np.float32)


@pytest.mark.parametrize(
    "space",
    [gs.Box(0, 1, (2,)), gs.Discrete(4), gs.Tuple([gs.Discrete(2)])],
)
def test_seed_marks_an_own_generator_without_moving_it(space):
    assert not SerializerGymSpace.serialize(space).HasField("seed")
    space.seed(7)
    state = space.np_random.bit_generator.state
    assert SerializerGymSpace.serialize(space).HasField("seed")
    assert space.np_random.bit_generator.state == state
    assert Deserializer.deserialize(SerializerGymSpace.serialize(space))._np_random is None


def test_discrete_start():
    msg = SerializerGymSpace.serialize(gs.Discrete(5, start=-2))
    assert (msg.n, msg.start) == (5, -2)
    assert Deserializer.deserialize(msg) == gs.Discrete(5, start=-2)


def test_tuple_and_dict_members():
    msg = SerializerGymSpace.serialize(gs.Tuple([gs.Box(0, 1, (1,)), gs.Discrete(2)]))
    assert [s.WhichOneof("kind") for s in msg.spaces] == ["box", "discrete"]
    assert len(SerializerGymSpace.serialize(gs.Tuple([])).spaces) == 0
    assert len(SerializerGymSpace.serialize(gs.Dict({})).spaces) == 0
    msg = SerializerGymSpace.serialize(gs.Dict({"o": gs.Tuple([gs.Dict({"i": gs.Discrete(3)})])}))
    assert msg.spaces["o"].tuple.spaces[0].dict.spaces["i"].discrete.n == 3


def test_unencodable_member_fails_the_whole_space(capsys):
    space = gs.Tuple([gs.Discrete(2)])
    space.spaces = (gs.Discrete(2), [1.0])
    with pytest.raises(ValueError, match=r"^Unsupported action space type: <class 'NoneType'>$"):
        SerializerGymSpace.serialize(space)
    assert capsys.readouterr().out == "None\n"


def test_graph_node_descriptions():
    class NamedGraph(gs.Graph):
        pass

    graph = NamedGraph(gs.Discrete(3), None)
    graph.nodes = [{"name": "n0", "input_spaces": ["a"], "output_spaces": ["b", "c"],
                    "kwargs": {"k": 3, "t": True, "z": None, "s": gs.Discrete(2)}}]
    node = SerializerGymSpace.serialize(graph).graph.nodes[0]
    assert (node.name, list(node.input_spaces), list(node.output_spaces)) == ("n0", ["a"], ["b", "c"])
    assert dict(node.kwargs) == {"k": "3", "t": "True", "z": "None"}
    assert node.space_kwargs["s"].discrete.n == 2


# ------------------------------------------------------------ space reader

SPACES = [
    gs.Box(0, 1, (2, 3)),
    gs.Box(np.array([-1.0, -np.inf]), np.array([1.0, np.inf])),
    gs.Discrete(5),
    gs.Discrete(5, start=-2),
    gs.MultiBinary(5),
    gs.MultiBinary([2, 3]),
    gs.MultiBinary([3]),
    gs.MultiDiscrete([2, 3, 4]),
    gs.Text(5),
    gs.Text(8, min_length=2, charset="cab"),
    gs.Sequence(gs.Box(0, 1, (2,))),
    gs.Sequence(gs.Discrete(3), stack=True),
    gs.Graph(gs.Box(0, 1, (3,)), gs.Discrete(4)),
    gs.Graph(gs.Discrete(3), None),
    gs.Tuple([]),
    gs.Dict({}),
    gs.Tuple([gs.Box(0, 1, (1,)), gs.Discrete(2), gs.MultiBinary(2)]),
    gs.Dict({"a": gs.MultiDiscrete([3, 3]), "b": gs.Text(3)}),
    gs.Dict({"o": gs.Tuple([gs.Dict({"i": gs.Discrete(3), "s": gs.Sequence(gs.Tuple([gs.Discrete(2)]))})])}),
]


@pytest.mark.parametrize("space", SPACES, ids=lambda s: str(s)[:40])
def test_space_roundtrip(space):
    msg = SerializerGymSpace.wrap_in_space(Serializer.serialize(space))
    wire = proto.Space.FromString(msg.SerializeToString())
    back = Deserializer.deserialize(wire)
    assert back == space
    assert type(back) is type(space)


def test_text_keeps_the_character_order():
    back = roundtrip(gs.Text(4, charset="zyx"))
    assert back.character_list == ("z", "y", "x")


@pytest.mark.parametrize("n", [5, [5], (5,), np.array([5]), [2, 3], [1, 1, 4]], ids=str)
def test_multibinary_keeps_the_form_of_its_shape(n):
    space = gs.MultiBinary(n)
    back = roundtrip(space)
    assert back == space and back.n == space.n and type(back.n) is type(space.n)
    # A message without the mark (an older writer) still reads one dimension as a count.
    assert Deserializer.deserialize(proto.SpaceMultiBinary(n=[5])) == gs.MultiBinary(5)


def test_box_from_other_dtypes_comes_back_float32():
    back = roundtrip(gs.Box(0, 255, (2,), dtype=np.uint8))
    assert back.dtype == np.float32 and back.low.dtype == np.float32 and back.high.tolist() == [255.0, 255.0]


def test_box_message_rows():
    msg = proto.SpaceBox(low={"values": range(6)}, high={"values": range(10, 16)}, shape=[2, 3], seed=5)
    back = Deserializer.deserialize(msg)
    assert back.low.tolist() == [[0, 1, 2], [3, 4, 5]] and back.high[1, 2] == 15 and back._np_random is None


def test_bare_and_wrapped_messages_read_alike():
    bare = SerializerGymSpace.serialize(gs.Box(0, 1, (2,)))
    assert Deserializer.deserialize(bare) == Deserializer.deserialize(proto.Space(box=bare))


@pytest.mark.parametrize(
    "message, text",
    [
        (proto.Space(), "Unsupported space type: <class 'kavrel.proto.kavrel.v1.main_pb2.Space'>"),
        (proto.Space(constant=proto.SpaceConstant()),
         "Unsupported space type: <class 'kavrel.proto.kavrel.v1.main_pb2.Space'>"),
        (proto.SpaceConstant(),
         "[Deserializer] Unsupported type: <class 'kavrel.proto.kavrel.v1.main_pb2.SpaceConstant'>"),
        (proto.SpaceInfo(), "[Deserializer] Unsupported type: <class 'kavrel.proto.kavrel.v1.main_pb2.SpaceInfo'>"),
    ],
)
def test_space_reader_refuses(message, text):
    with pytest.raises(ValueError) as err:
        Deserializer.deserialize(message)
    assert str(err.value) == text


def test_space_reader_refuses_none_directly():
    with pytest.raises(ValueError, match=r"^\[Deserializer\] Unsupported type: <class 'NoneType'>$"):
        DeserializerGymSpace.deserialize(None)


def test_bad_member_fails_the_whole_space():
    msg = proto.SpaceTuple(spaces=[proto.Space(discrete={"n": 2}), proto.Space(box=proto.SpaceBox())])
    with pytest.raises(ValueError):
        Deserializer.deserialize(msg)


# ------------------------------------------------------------ scenarios


class StandInScenario:
    """A malformed scenario: "Scenario" in its class name and a `state` that
    the real class never holds."""

    def __init__(self, state):
        self.state = state


def test_scenario_to_message():
    scenario = Scenario({
        "speed": [1.0, 2.0],
        "lane": [3],
        "town": "town01",
        "cars": 5,
        "rain": 0.25,
        "night": True,
        "weights": FixedScenario(gs.Dict({"w": gs.Discrete(2)})),
    })
    msg = Serializer.serialize(scenario)
    assert type(msg) is proto.Scenario
    kinds = {name: space.WhichOneof("kind") for name, space in msg.spaces.items()}
    assert kinds == {"speed": "box", "lane": "discrete", "town": "constant", "cars": "constant",
                     "rain": "constant", "night": "constant", "weights": "dict"}
    assert msg.spaces["town"].constant.constant.string == "town01"
    assert msg.spaces["night"].constant.constant.bool is True
    # Read back from the JSON form, as the scenario class does.
    data = json_format.MessageToDict(proto.SetScenarioRequest(scenario=msg))["scenario"]["spaces"]
    assert data["speed"]["box"]["low"]["values"][0] == 1.0 and data["speed"]["box"]["high"]["values"][0] == 2.0
    assert data["lane"]["discrete"]["n"] == 3
    assert data["cars"]["constant"]["constant"]["int32"] == 5


def test_empty_scenario():
    msg = SerializerGymSpace.serialize(Scenario({}))
    assert type(msg) is proto.Scenario and len(msg.spaces) == 0


def test_scenario_with_an_unencodable_entry(capsys):
    with pytest.raises(ValueError) as err:
        Serializer.serialize(Scenario({"a": 1, "b": FixedScenario(np.float32(0.5))}))
    assert str(err.value) == "Unsupported action space type: <class 'NoneType'>"
    assert capsys.readouterr().out == "None\n"


@pytest.mark.parametrize(
    "value",
    [StandInScenario({"a": object()}), StandInScenario(None), RangeScenario(0.0, 1.0), proto.Scenario()],
)
def test_scenario_without_state_or_space(value):
    with pytest.raises(AttributeError):
        Serializer.serialize(value)


def test_scenario_message_has_no_decoder():
    with pytest.raises(ValueError, match=r"^\[Deserializer\] Unsupported Type: "):
        Deserializer.deserialize(Serializer.serialize(Scenario({"a": 1})))


# ------------------------------------------------------------ environment specs

SPEC_KEYS = ["id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps", "order_enforce",
             "autoreset", "disable_env_checker", "apply_api_compatibility", "kwargs"]


def test_installed_envspec_has_the_ten_fields():
    assert set(SPEC_KEYS) <= {f.name for f in dataclasses.fields(EnvSpec)}


def test_envspec_to_map():
    spec = EnvSpec(id="Cart-v1", entry_point="sims.cart:Cart", max_episode_steps=200)
    msg = Serializer.serialize(spec)
    assert msg == SerializerGymEnv.serialize(spec)
    entries = msg.map.values
    assert sorted(entries) == sorted(SPEC_KEYS)
    assert entries["entry_point"].string == "sims.cart:Cart"
    assert entries["reward_threshold"].WhichOneof("kind") == "none"
    assert entries["max_episode_steps"].int32 == 200
    assert entries["order_enforce"].WhichOneof("kind") == "bool"
    assert entries["kwargs"].WhichOneof("kind") == "map" and len(entries["kwargs"].map.values) == 0
    decoded = Deserializer.deserialize(msg)
    assert decoded == {k: getattr(spec, k) for k in SPEC_KEYS}
    assert Serializer.serialize(dict(decoded)) == msg


def test_envspec_values():
    spec = EnvSpec(id="Cart-v1", entry_point="x:y", reward_threshold=195.0,
                   kwargs={"level": {"size": 3, "name": "a"}, "seed": None})
    decoded = roundtrip(spec)
    assert decoded["reward_threshold"] == 195.0
    assert decoded["kwargs"] == {"level": {"size": 3, "name": "a"}, "seed": None}


def test_envspec_with_a_callable_entry_point():
    with pytest.raises(ValueError, match=r"^\[Serializer\] Unsupported Type: <class 'function'>$"):
        Serializer.serialize(EnvSpec(id="Fn-v0", entry_point=lambda: None))


def test_envspec_subclass_is_encoded_only_directly():
    spec = LocalSpec(id="Local-v0", entry_point="x:y")
    assert SerializerGymEnv.serialize(spec).map.values["id"].string == "Local-v0"


@pytest.mark.parametrize("value", [{}, "Cart-v1", None])
def test_envspec_writer_ignores_other_values(value):
    assert SerializerGymEnv.serialize(value) is None


@pytest.mark.parametrize("value", [None, proto.DataType(), {"id": "x"}])
def test_envspec_reader_returns_none(value):
    assert DeserializerGymEnv.deserialize(value) is None
