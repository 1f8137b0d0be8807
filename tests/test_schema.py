"""Wire schema: message layout, presence rules and the Kavrel service over a real channel."""

import asyncio

import grpc
import numpy as np
import pytest
from google.protobuf.descriptor import FieldDescriptor

from kavrel.proto.kavrel.v1 import main_pb2 as api
from kavrel.proto.kavrel.v1 import main_pb2_grpc as api_service

_SCALAR_NAMES = {
    FieldDescriptor.TYPE_BOOL: "bool",
    FieldDescriptor.TYPE_INT32: "int32",
    FieldDescriptor.TYPE_INT64: "int64",
    FieldDescriptor.TYPE_FLOAT: "float",
    FieldDescriptor.TYPE_DOUBLE: "double",
    FieldDescriptor.TYPE_STRING: "string",
    FieldDescriptor.TYPE_BYTES: "bytes",
}


def _is_repeated(field):
    if hasattr(field, "is_repeated"):
        return field.is_repeated
    return field.label == FieldDescriptor.LABEL_REPEATED


def _has_presence(field):
    if hasattr(field, "has_presence"):
        return field.has_presence
    return field.containing_oneof is not None


def _type_name(field):
    if field.message_type is not None:
        return field.message_type.name
    return _SCALAR_NAMES[field.type]


def _render(field):
    """Field kind as written in the schema, e.g. "repeated Space", "optional double"."""
    msg = field.message_type
    if msg is not None and msg.GetOptions().map_entry:
        key, value = msg.fields_by_name["key"], msg.fields_by_name["value"]
        return "map<%s, %s>" % (_type_name(key), _type_name(value))
    if _is_repeated(field):
        return "repeated " + _type_name(field)
    if msg is None and _has_presence(field) and field.containing_oneof is not None:
        oneof = field.containing_oneof
        # proto3 `optional` is a synthetic one-member oneof
        if len(oneof.fields) == 1:
            return "optional " + _type_name(field)
    return _type_name(field)


def _layout(message_name):
    desc = api.DESCRIPTOR.message_types_by_name[message_name]
    return {f.name: _render(f) for f in desc.fields}


DATA_TYPE_MEMBERS = {
    "bool": "bool",
    "int32": "int32",
    "int64": "int64",
    "float": "float",
    "double": "double",
    "string": "string",
    "tuple": "DataTypeTuple",
    "array": "DataTypeArray",
    "map": "DataTypeMap",
    "none": "DataTypeNone",
}

SPACE_MEMBERS = {
    "box": "SpaceBox",
    "dict": "SpaceDict",
    "discrete": "SpaceDiscrete",
    "graph": "SpaceGraph",
    "multi_binary": "SpaceMultiBinary",
    "multi_discrete": "SpaceMultiDiscrete",
    "sequence": "SpaceSequence",
    "text": "SpaceText",
    "tuple": "SpaceTuple",
    "constant": "SpaceConstant",
}

# Every message of the schema with its complete field list.
LAYOUT = {
    "DataType": DATA_TYPE_MEMBERS,
    "DataTypeTuple": {"values": "repeated DataType"},
    "DataTypeArray": {"values": "bytes", "shape": "repeated int64", "dtype": "string"},
    "DataTypeMap": {"values": "map<string, DataType>"},
    "DataTypeNone": {},
    "NumpyArray": {"dtype": "string", "shape": "repeated int64", "values": "bytes"},
    "Stringified": {"value": "string"},
    "Space": SPACE_MEMBERS,
    "SpaceConstant": {"constant": "DataType"},
    "Scenario": {"spaces": "map<string, Space>"},
    "SpaceBox": {
        "seed": "optional int64",
        "low": "SpaceBoxBound",
        "high": "SpaceBoxBound",
        "shape": "repeated int32",
    },
    "SpaceBoxBound": {"values": "repeated float"},
    "SpaceDiscrete": {"seed": "optional int64", "n": "int32", "start": "int32"},
    "SpaceTuple": {"seed": "optional int64", "spaces": "repeated Space"},
    "SpaceDict": {"spaces": "map<string, Space>"},
    "SpaceMultiBinary": {"n": "repeated int32", "shaped": "bool"},
    "SpaceMultiDiscrete": {"nvec": "repeated int64"},
    "SpaceText": {
        "max_length": "int32",
        "min_length": "int32",
        "charset": "string",
        "vocab_path": "optional string",
    },
    "SpaceSequence": {"space": "Space", "stack": "bool", "max_length": "optional int32"},
    "SpaceGraph": {"node_space": "Space", "edge_space": "Space", "nodes": "repeated GraphNode"},
    "GraphNode": {
        "name": "string",
        "input_spaces": "repeated string",
        "output_spaces": "repeated string",
        "kwargs": "map<string, string>",
        "space_kwargs": "map<string, Space>",
    },
    "SpaceInfo": {"space": "Space"},
    "MakeRequest": {"envId": "string"},
    "MakeResponse": {"spec": "DataType"},
    "ObservationSpaceInfoRequest": {},
    "ObservationSpaceInfoResponse": {"result": "Space"},
    "ActionSpaceInfoRequest": {},
    "ActionSpaceInfoResponse": {"result": "Space"},
    "ActionSpaceSampleRequest": {},
    "ActionSpaceSampleResponse": {"action": "repeated DataType"},
    "ResetRequest": {},
    "ResetResponse": {"observation": "DataType", "info": "DataType"},
    "StepRequest": {"action": "DataType"},
    "StepResponse": {
        "observation": "DataType",
        "reward": "double",
        "terminated": "bool",
        "truncated": "bool",
        "info": "DataType",
    },
    "CloseRequest": {},
    "CloseResponse": {},
    "SetScenarioRequest": {"scenario": "Scenario"},
    "SetScenarioResponse": {},
    "GetScenarioRequest": {},
    "GetScenarioResponse": {"scenario": "Scenario"},
    "SetRewardFuncRequest": {"value": "Stringified"},
    "SetRewardFuncResponse": {},
    "GetRewardFuncRequest": {},
    "GetRewardFuncResponse": {"value": "Stringified"},
    "StateRequest": {},
    "StateResponse": {
        "s": "DataType",
        "a": "DataType",
        "r": "optional double",
        "s_next": "DataType",
        "a_next": "DataType",
    },
}

METHODS = [
    ("Make", False),
    ("ObservationSpaceInfo", False),
    ("ActionSpaceInfo", False),
    ("ActionSpaceSample", False),
    ("Reset", False),
    ("Step", True),
    ("Close", False),
    ("SetScenario", False),
    ("GetScenario", False),
    ("SetRewardFunc", False),
    ("GetRewardFunc", False),
    ("State", False),
]


@pytest.mark.parametrize("name", sorted(LAYOUT))
def test_message_layout(name):
    assert hasattr(api, name)
    assert _layout(name) == LAYOUT[name]


def test_schema_has_no_unlisted_messages():
    assert set(api.DESCRIPTOR.message_types_by_name) == set(LAYOUT)


@pytest.mark.parametrize("name, members", [("DataType", DATA_TYPE_MEMBERS), ("Space", SPACE_MEMBERS)])
def test_union_members_form_one_oneof(name, members):
    desc = api.DESCRIPTOR.message_types_by_name[name]
    assert len(desc.oneofs) == 1
    assert [f.name for f in desc.oneofs[0].fields] == list(members)


def test_message_type_text_names_module_and_message():
    # the codec dispatches on these substrings of the class text
    assert "kavrel.proto.kavrel.v1.main_pb2.Space" in str(type(api.SpaceBox()))
    assert "Space" in str(type(api.Space()))
    assert "Scenario" in str(type(api.SetScenarioRequest()))
    assert "Space" not in str(type(api.DataType()))


@pytest.mark.parametrize(
    "member, value",
    [
        ("bool", False),
        ("int32", 0),
        ("int64", 0),
        ("float", 0.0),
        ("double", 0.0),
        ("string", ""),
        ("tuple", api.DataTypeTuple()),
        ("array", api.DataTypeArray()),
        ("map", api.DataTypeMap()),
        ("none", api.DataTypeNone()),
    ],
)
def test_data_type_member_set_to_default_counts_as_set(member, value):
    msg = api.DataType(**{member: value})
    parsed = api.DataType.FromString(msg.SerializeToString())
    for m in (msg, parsed):
        assert [k for k in DATA_TYPE_MEMBERS if m.HasField(k)] == [member]
    # setting another member replaces the first
    other = "string" if member != "string" else "bool"
    parsed.MergeFrom(api.DataType(**{other: "" if other == "string" else False}))
    assert parsed.WhichOneof("kind") == other


@pytest.mark.parametrize(
    "cls, field, value",
    [
        (api.StateResponse, "r", 0.0),
        (api.SpaceBox, "seed", 0),
        (api.SpaceDiscrete, "seed", 0),
        (api.SpaceTuple, "seed", 0),
        (api.SpaceSequence, "max_length", 0),
        (api.SpaceText, "vocab_path", ""),
    ],
)
def test_optional_scalar_presence(cls, field, value):
    assert not cls().HasField(field)
    assert not cls(**{field: None}).HasField(field)
    msg = cls.FromString(cls(**{field: value}).SerializeToString())
    assert msg.HasField(field)
    assert getattr(msg, field) == value


def test_space_members_and_graph_edge_space_presence():
    space = api.Space(multi_binary=api.SpaceMultiBinary(n=[2, 3]))
    assert space.WhichOneof("kind") == "multi_binary"
    assert api.Space(constant=api.SpaceConstant()).HasField("constant")
    graph = api.SpaceGraph(node_space=api.Space(discrete=api.SpaceDiscrete(n=3)))
    assert graph.HasField("node_space")
    assert not graph.HasField("edge_space")


@pytest.mark.parametrize(
    "build, read, expected",
    [
        (lambda: api.DataType(int32=np.int32(-7)), lambda m: m.int32, -7),
        (lambda: api.DataType(int64=np.int64(2**40)), lambda m: m.int64, 2**40),
        (lambda: api.DataType(double=np.float64(0.1)), lambda m: m.double, 0.1),
        (lambda: api.DataTypeArray(shape=(2**33, 0)), lambda m: list(m.shape), [2**33, 0]),
        (lambda: api.SpaceMultiDiscrete(nvec=np.array([3, 2**40])), lambda m: list(m.nvec), [3, 2**40]),
        (lambda: api.SpaceBox(shape=(2, 3)), lambda m: list(m.shape), [2, 3]),
        (lambda: api.SpaceDiscrete(n=5, start=-2), lambda m: (m.n, m.start), (5, -2)),
        (lambda: api.StepResponse(reward=np.float32(0.5)), lambda m: m.reward, 0.5),
        (lambda: api.StepResponse(reward=3), lambda m: m.reward, 3.0),
        (lambda: api.StateResponse(r=np.float64(0.1)), lambda m: m.r, 0.1),
    ],
)
def test_fields_take_codec_values(build, read, expected):
    msg = build()
    assert read(type(msg).FromString(msg.SerializeToString())) == expected


def test_int32_member_rejects_out_of_range():
    with pytest.raises(ValueError):
        api.DataType(int32=2**31)


def test_float_bound_values_are_32_bit():
    bound = api.SpaceBoxBound(values=[0.1])
    assert bound.values[0] == float(np.float32(0.1))
    assert bound.values[0] != 0.1


def test_service_methods_and_streaming_shapes():
    service = api.DESCRIPTOR.services_by_name["Kavrel"]
    assert [m.name for m in service.methods] == [name for name, _ in METHODS]
    for name, streaming in METHODS:
        method = service.methods_by_name[name]
        assert method.client_streaming is streaming
        assert method.server_streaming is streaming
        assert method.input_type.name == name + "Request"
        assert method.output_type.name == name + "Response"
        assert callable(getattr(api_service.KavrelServicer, name))


def test_stub_exposes_every_method():
    async def run():
        async with grpc.aio.insecure_channel("127.0.0.1:1") as channel:
            stub = api_service.KavrelStub(channel)
            for name, streaming in METHODS:
                call = getattr(stub, name)
                kind = grpc.aio.StreamStreamMultiCallable if streaming else grpc.aio.UnaryUnaryMultiCallable
                assert isinstance(call, kind), name

    asyncio.run(run())


class _Servicer(api_service.KavrelServicer):
    def __init__(self):
        self.steps = []

    async def Make(self, request, context):
        return api.MakeResponse(spec=api.DataType(string=request.envId))

    async def State(self, request, context):
        return api.StateResponse(s=api.DataType(none=api.DataTypeNone()), r=None)

    async def Step(self, request_iterator, context):
        async for req in request_iterator:
            self.steps.append(req.action.int32)
            n = req.action.int32
            yield api.StepResponse(
                observation=api.DataType(int32=n * 10),
                reward=n + 0.5,
                terminated=n == 3,
                truncated=False,
                info=api.DataType(map=api.DataTypeMap(values={"step": api.DataType(int32=n)})),
            )


def test_stub_reaches_servicer_on_aio_server():
    servicer = _Servicer()

    async def run():
        server = grpc.aio.server()
        api_service.add_KavrelServicer_to_server(servicer, server)
        port = server.add_insecure_port("127.0.0.1:0")
        await server.start()
        try:
            async with grpc.aio.insecure_channel("127.0.0.1:%d" % port) as channel:
                stub = api_service.KavrelStub(channel)

                made = await stub.Make(api.MakeRequest(envId="CartPole-v1"))
                state = await stub.State(api.StateRequest())

                requests = [api.StepRequest(action=api.DataType(int32=i)) for i in (1, 2, 3)]
                replies = [r async for r in stub.Step(iter(requests))]

                with pytest.raises(grpc.aio.AioRpcError) as err:
                    await stub.Reset(api.ResetRequest())
                return made, state, replies, err.value.code()
        finally:
            await server.stop(None)

    made, state, replies, unimplemented = asyncio.run(run())

    assert made.spec.string == "CartPole-v1"
    assert state.HasField("s") and state.s.HasField("none")
    assert not state.HasField("r")
    assert servicer.steps == [1, 2, 3]
    assert [r.observation.int32 for r in replies] == [10, 20, 30]
    assert [r.reward for r in replies] == [1.5, 2.5, 3.5]
    assert [r.terminated for r in replies] == [False, False, True]
    assert [r.info.map.values["step"].int32 for r in replies] == [1, 2, 3]
    assert unimplemented == grpc.StatusCode.UNIMPLEMENTED
