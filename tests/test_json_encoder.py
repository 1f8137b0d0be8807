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
