"""JsonEncoder: step records carrying protobuf messages become JSON text."""
import json

import pytest
from google.protobuf import json_format

from kavrel.proto.kavrel.v1 import main_pb2 as pb
from kavrel.utils.json_encoder import JsonEncoder

MESSAGES = [
    pb.StepRequest(action=pb.DataType(int32=3)),
    pb.StepResponse(observation=pb.DataType(tuple=pb.DataTypeTuple(values=[pb.DataType(float=0.5)])),
                    reward=1.5, terminated=True),
    pb.StateResponse(s_next=pb.DataType(int64=2**40), r=0.0),
    pb.ResetResponse(observation=pb.DataType(array=pb.DataTypeArray(values=b"\x00\x01", shape=[2], dtype="uint8"))),
    pb.MakeRequest(envId="CartPole-v1"),
    pb.CloseRequest(),
]


@pytest.mark.parametrize("message", MESSAGES, ids=lambda m: type(m).__name__)
def test_step_record_round_trips_through_the_json_mapping(message):
    record = {"method": "Step", "category": "res", "data": message}
    text = json.dumps(record, cls=JsonEncoder)
    back = json.loads(text)
    assert list(back) == ["method", "category", "data"]
    assert back["data"] == json_format.MessageToDict(message)
    assert json_format.ParseDict(back["data"], type(message)()) == message


def test_field_names_and_forms_follow_the_protobuf_json_mapping():
    data = json.loads(json.dumps({"data": MESSAGES[2]}, cls=JsonEncoder))["data"]
    assert data == {"sNext": {"int64": str(2**40)}, "r": 0.0}
    array = json.loads(JsonEncoder().encode(MESSAGES[3]))
    assert array == {"observation": {"array": {"values": "AAE=", "shape": ["2"], "dtype": "uint8"}}}
    nested = json.loads(json.dumps([{"m": MESSAGES[4]}, (MESSAGES[5],)], cls=JsonEncoder))
    assert nested == [{"m": {"envId": "CartPole-v1"}}, [{}]]


@pytest.mark.parametrize("value", [object(), {1, 2}, b"raw", pb.StepRequest])
def test_values_it_cannot_encode_fail(value):
    with pytest.raises(TypeError, match="not JSON serializable"):
        json.dumps({"method": "Step", "category": "req", "data": value}, cls=JsonEncoder)


def test_is_a_json_encoder():
    assert issubclass(JsonEncoder, json.JSONEncoder)
    assert JsonEncoder(sort_keys=True).encode({"b": 1, "a": pb.MakeRequest(envId="x")}) == '{"a": {"envId": "x"}, "b": 1}'


# ---------------------------------------------------------------- the publisher's C++ writer

from google.protobuf.descriptor import FieldDescriptor as FD  # noqa: E402

from kavrel.utils import json_encoder  # noqa: E402

FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1 / 3, 1e-4, 1e-5, 123456.789, 1e15, 1e16, 1e17, 2.5e-300, 5e-324,
          1.7976931348623157e308, 3.4028234663852886e38, 1.401298464324817e-45, 16777217.0, 0.30000001192092896,
          float("nan"), float("inf"), float("-inf")]
INTS32 = [0, 1, -1, 2**31 - 1, -2**31, 300]
INTS64 = [0, 1, -1, 2**63 - 1, -2**63, 2**40, 2**53 + 1]
TEXTS = ["", "x", 'quote " backslash \\ slash /', "tab\tnew\nline\r\b\f\x00\x1f\x7f", "é ü ß", "日本",
         "emoji \U0001F600", "</script>"]
BLOBS = [b"", b"\x00", b"\x00\x01", b"\xff\xfe\xfd", bytes(range(256)), b"x" * 1000]


def fill(message, rng, depth=0):
    """Sets a random choice of the message's fields (one member per oneof) from the edge values above."""
    descriptor = message.DESCRIPTOR
    for oneof in descriptor.oneofs:
        if oneof.fields and rng.random() < 0.9:
            field = rng.choice(oneof.fields)
            if field.type != FD.TYPE_MESSAGE or depth < 4:
                set_field(message, field, rng, depth)
    for field in descriptor.fields:
        if field.containing_oneof is None and rng.random() < 0.7:
            set_field(message, field, rng, depth)
    return message


def scalar(field, rng):
    t = field.type
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FD.TYPE_INT32:
        return rng.choice(INTS32)
    if t == FD.TYPE_INT64:
        return rng.choice(INTS64)
    if t in (FD.TYPE_FLOAT, FD.TYPE_DOUBLE):
        return rng.choice(FLOATS + [rng.uniform(-1e6, 1e6), rng.gauss(0, 1e-3)])
    if t == FD.TYPE_STRING:
        return rng.choice(TEXTS)
    if t == FD.TYPE_BYTES:
        return rng.choice(BLOBS)
    raise AssertionError(f"no values for {field.full_name}")


def set_field(message, field, rng, depth):
    name = field.name
    if field.message_type is not None and field.message_type.GetOptions().map_entry:
        container = getattr(message, name)
        value_field = field.message_type.fields_by_name["value"]
        for _ in range(rng.choice([0, 1, 3, 40])):
            key = rng.choice(TEXTS) + str(rng.randrange(10**6))
            if value_field.type == FD.TYPE_MESSAGE:
                entry = container[key]
                if depth < 3:
                    fill(entry, rng, depth + 1)
            else:
                container[key] = scalar(value_field, rng)
        if container and rng.random() < 0.3:
            del container[next(iter(container))]
    elif field.is_repeated:
        container = getattr(message, name)
        for _ in range(rng.choice([0, 1, 2, 7])):
            if field.type == FD.TYPE_MESSAGE:
                if depth < 3:
                    fill(container.add(), rng, depth + 1)
            else:
                container.append(scalar(field, rng))
    elif field.type == FD.TYPE_MESSAGE:
        sub = getattr(message, name)
        sub.SetInParent()
        if depth < 4:
            fill(sub, rng, depth + 1)
    else:
        setattr(message, name, scalar(field, rng))


MESSAGE_TYPES = [getattr(pb, name) for name in pb.DESCRIPTOR.message_types_by_name]


@pytest.mark.parametrize("cls", MESSAGE_TYPES, ids=lambda c: c.__name__)
def test_record_writer_matches_json_encoder_byte_for_byte(cls):
    import random
    rng = random.Random(cls.__name__)
    messages = [cls()] + [fill(cls(), rng) for _ in range(60)]
    # A message read from the wire (maps rebuilt, unknown fields kept) reads the same.
    wire = cls()
    wire.ParseFromString(messages[-1].SerializeToString() + b"\xf8\xff\x03\x05")  # unknown field 65535
    messages.append(wire)
    for message in messages:
        for method, category in [("Step", "res"), (None, "req"), ("Ünïcode \"m\"", "")]:
            record = {"method": method, "category": category, "data": message}
            expected = json.dumps(record, cls=JsonEncoder)
            assert json_encoder._encode_record(record) == expected, message


def test_every_message_type_of_the_schema_has_a_case():
    assert {c.__name__ for c in MESSAGE_TYPES} >= {"StepRequest", "StepResponse", "Scenario", "GraphNode", "Space"}
    assert len(MESSAGE_TYPES) == len(pb.DESCRIPTOR.message_types_by_name)


@pytest.mark.parametrize("record", [
    {"method": "Step", "category": "req", "data": {"i": 1}},      # not a message
    {"method": "Step", "category": "req", "data": object()},      # nothing JSON takes
    {1: "Step"},                                                  # key json.dumps converts
    [pb.StepRequest()],                                           # not a dict
    {"data": pb.StepRequest, "method": "Step"},                   # a message class, not a message
    {"data": json_format.ParseDict({}, pb.StepRequest()), "x": 1.0},
], ids=["dict-data", "object", "int-key", "list", "class", "float-value"])
def test_record_writer_leaves_other_records_to_the_encoder(record):
    assert json_encoder._encode_record(record) is None


def test_record_writer_handles_every_length_and_offset():
    # Bytes go to base64 in blocks of twelve and six bytes and texts are scanned
    # sixteen bytes at a time: every remainder, and an escaped character at every offset.
    def same(record):
        assert json_encoder._encode_record(record) == json.dumps(record, cls=JsonEncoder), record

    import random
    rng = random.Random(7)
    for size in list(range(64)) + [21168]:
        blob = rng.randbytes(size)
        same({"data": pb.DataType(array=pb.DataTypeArray(values=blob, shape=[size], dtype="uint8"))})
    for special in ['"', "\\", "\x01", "\x1f", "\x7f", "\x80", "é", "日", "\U0001F600"]:
        for at in range(34):
            text = "a" * at + special + "b" * (33 - at)
            same({"method": text, "data": pb.DataType(string=text)})


# DataType wire bytes the C++ writer would not render as MessageToDict does.
def _tag(number, wire):
    value, out = (number << 3) | wire, b""
    while value > 0x7f:
        out, value = out + bytes([value & 0x7f | 0x80]), value >> 7
    return out + bytes([value])


def _field(number, payload):
    return _tag(number, 2) + bytes([len(payload)]) + payload


ODD_WIRE = {
    "unknown-group": _tag(2, 0) + b"\x05" + _tag(20, 3) + _tag(21, 0) + b"\x01" + _tag(20, 4),
    "int32-as-bytes": _tag(2, 2) + b"\x01x",
    "string-as-varint": _tag(6, 0) + b"\x05",
    "tuple-as-fixed32": _tag(7, 5) + b"\x00\x00\x00\x00",
    "map-entry-unknown-field": _field(9, _field(1, _field(1, b"k") + _field(2, _tag(3, 0) + b"\x01") + _tag(3, 0) + b"\x07")),
    "map-entry-value-as-varint": _field(9, _field(1, _field(1, b"k") + _tag(2, 0) + b"\x01")),
    "nested-unknown-group": _field(7, _field(1, _tag(9, 3) + _tag(9, 4))),
}


@pytest.mark.parametrize("raw", ODD_WIRE.values(), ids=ODD_WIRE.keys())
def test_record_writer_leaves_odd_wire_bytes_to_the_encoder(raw):
    record = {"method": "Step", "category": "res", "data": pb.DataType.FromString(raw)}
    json.dumps(record, cls=JsonEncoder)  # the encoder writes it ...
    assert json_encoder._encode_record(record) is None  # ... and the C++ writer leaves it to it


def test_record_writer_takes_unknown_fields_of_plain_kinds():
    # Unknown fields MessageToDict skips, the C++ writer skips too.
    raw = _tag(2, 0) + b"\x05" + _tag(30, 0) + b"\x01" + _field(31, b"zz") + _tag(32, 1) + bytes(8) + _tag(33, 5) + bytes(4)
    record = {"data": pb.DataType.FromString(raw)}
    assert json_encoder._encode_record(record) == json.dumps(record, cls=JsonEncoder) == '{"data": {"int32": 5}}'
