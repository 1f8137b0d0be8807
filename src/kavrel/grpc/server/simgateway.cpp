// The gRPC face of a user's simulator: every handler hands its request to the
// step publisher, awaits the simulator operation of the same name, encodes the
// result, builds the response, hands that over too and answers with it.
#include "../../utils/codec.hpp"

#include <unordered_map>

using namespace pybind11::literals;

namespace {

using codec::steal;

// The module's collaborators, looked up at call time (tests may replace them).
kv::OldCollaborator g_api, g_deserializer, g_deserializer_data_type, g_serializer, g_space_writer, g_sink, g_state;

py::object response(const char* message, py::dict fields = py::dict()) {
    return g_api.get().attr(message)(**fields);
}

py::object serialize(py::handle value) {
    return g_serializer.get().attr("serialize")(value);
}

// ---------------------------------------------------------------- records

struct RecordNames {
    PyObject* handle_log = kv::interned("_handle_log");
    PyObject* eventsink = kv::interned("_eventsink");
    PyObject* add_item = kv::interned("add_item");
    PyObject* keys[3] = {kv::interned("method"), kv::interned("category"), kv::interned("data")};
};

// The servicer's own _handle_log and the sink's class and add_item as bound
// at load: while an instance still reaches these, a hand-over runs in C++.
PyObject* g_handle_log_fn = nullptr;
PyTypeObject* g_sink_type = nullptr;
PyObject* g_add_item_fn = nullptr;
int (*g_add_item)(PyObject*, PyObject*) = nullptr;

// The record the publisher gets: {"method": ..., "category": ..., "data": ...}.
py::dict record_of(PyObject* method, PyObject* category, PyObject* data) {
    const RecordNames& n = kv::names<RecordNames>();
    py::dict record;
    PyObject* values[3] = {method, category, data};
    for (int i = 0; i < 3; ++i)
        if (PyDict_SetItem(record.ptr(), n.keys[i], values[i]) < 0) throw py::error_already_set();
    return record;
}

// True while obj.name is `fn` bound to obj, nothing having replaced it.
bool own_method(PyObject* obj, PyObject* name, PyObject* fn) {
    PyObject* bound = PyObject_GetAttr(obj, name);
    if (!bound) throw py::error_already_set();
    bool own = PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == fn && PyMethod_GET_SELF(bound) == obj;
    Py_DECREF(bound);
    return own;
}

// A handler's literal method and category names as Python texts.
PyObject* text_of(const char* literal) {
    static std::unordered_map<const char*, PyObject*> texts;  // the GIL guards it
    PyObject*& t = texts[literal];
    if (!t) t = kv::interned(literal);
    return t;
}

void hand_over(py::handle self, const char* method, const char* category, py::handle message) {
    const RecordNames& n = kv::names<RecordNames>();
    if (own_method(self.ptr(), n.handle_log, g_handle_log_fn)) {
        py::object sink = codec::get(self.ptr(), n.eventsink);
        if (Py_TYPE(sink.ptr()) == g_sink_type && own_method(sink.ptr(), n.add_item, g_add_item_fn)) {
            py::dict record = record_of(text_of(method), text_of(category), message.ptr());
            if (g_add_item(sink.ptr(), record.ptr()) < 0) throw py::error_already_set();
            return;
        }
    }
    self.attr("_handle_log")(method, category, message);
}

// Text or None, else a TypeError naming the argument and both types.
void check_text(const char* argument, py::handle value) {
    if (value.is_none() || py::isinstance<py::str>(value)) return;
    kv::raise(PyExc_TypeError,
              std::string("argument \"") + argument + "\" must be str or None, not " + kv::type_name(value));
}

// ---------------------------------------------------------------- step path
// Reached through the module's collaborators; the codec, the record's update
// and the response's class are called directly while they are the originals.

struct StepNames {
    PyObject* action = kv::interned("action");
    PyObject* Step = kv::interned("Step");
    PyObject* server_impl = kv::interned("_server_impl");
    PyObject* state = kv::interned("_state");
    PyObject* update = kv::interned("update");
    PyObject* deserialize = kv::interned("deserialize");
    PyObject* observation = kv::interned("observation");
    PyObject* reward = kv::interned("reward");
    PyObject* terminated = kv::interned("terminated");
    PyObject* truncated = kv::interned("truncated");
    PyObject* info = kv::interned("info");
};

py::object (*g_deserialize)(PyObject*) = nullptr;
bool (*g_serialize_into)(PyObject*, PyObject*) = nullptr;
void (*g_update)(PyObject*, PyObject*, PyObject*, PyObject*) = nullptr;
PyObject* g_step_response = nullptr;  // api.StepResponse as bound at load
PyTypeObject* g_state_type = nullptr;  // State and its own update, as bound at load
PyObject* g_state_update = nullptr;

py::object decode_action(PyObject* req) {
    py::object msg = codec::get(req, kv::names<StepNames>().action);
    if (g_deserializer.original()) return g_deserialize(msg.ptr());
    return g_deserializer.get().attr("deserialize")(msg);
}

// Looked up after the await: a Reset meanwhile replaced the record.
void update_record(PyObject* self, PyObject* observation, PyObject* action, PyObject* reward) {
    const StepNames& n = kv::names<StepNames>();
    py::object state = codec::get(self, n.state);
    if (Py_TYPE(state.ptr()) == g_state_type && own_method(state.ptr(), n.update, g_state_update))
        return g_update(state.ptr(), observation, action, reward);
    py::object update = codec::get(state.ptr(), n.update);
    PyObject* args[] = {observation, action, reward};
    steal(PyObject_Vectorcall(update.ptr(), args, 3, nullptr));
}

// The StepResponse: observation and info encoded in place while the codec and
// the schema are the originals, else built from its fields as the Part's
// Python would.
py::object step_response(const std::vector<py::object>& items) {
    const StepNames& n = kv::names<StepNames>();
    if (g_api.original() && g_serializer.original()) {
        py::object res = steal(PyObject_CallNoArgs(g_step_response));
        if (g_serialize_into(codec::get(res.ptr(), n.observation).ptr(), items[0].ptr()) &&
            g_serialize_into(codec::get(res.ptr(), n.info).ptr(), items[4].ptr())) {
            // As in the constructor, None leaves a field unset.
            PyObject* names[] = {n.reward, n.terminated, n.truncated};
            for (int i = 0; i < 3; ++i)
                if (items[i + 1].ptr() != Py_None) codec::set(res.ptr(), names[i], items[i + 1].ptr());
            return res;
        }
    }
    py::dict fields;
    fields["observation"] = serialize(items[0]);
    fields["reward"] = items[1];
    fields["terminated"] = items[2];
    fields["truncated"] = items[3];
    fields["info"] = serialize(items[4]);
    return response("StepResponse", fields);
}

// One request at a time: the next one is read only after the previous
// response has been taken by the server.
kv::AsyncGen step_stream(py::object self, py::object req_it) {
    const StepNames& n = kv::names<StepNames>();
    while (py::object req = co_await kv::anext(req_it)) {
        hand_over(self, "Step", "req", req);
        py::object action = decode_action(req.ptr());
        py::object sim = codec::get(self.ptr(), n.server_impl);
        PyObject* args[] = {sim.ptr(), action.ptr()};
        py::object pending =
            steal(PyObject_VectorcallMethod(n.Step, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        py::object result = co_await pending;
        std::vector<py::object> items = kv::unpack(result, 5);
        update_record(self.ptr(), items[0].ptr(), action.ptr(), items[1].ptr());
        py::object res = step_response(items);
        hand_over(self, "Step", "res", res);
        co_yield res;
    }
}

// Step as the server calls it, once per stream: (self, req_it, context).
py::object step_handler(PyObject* const* args) {
    return step_stream(py::reinterpret_borrow<py::object>(args[0]), py::reinterpret_borrow<py::object>(args[1]))
        .to_python();
}

// ObservationSpaceInfo and ActionSpaceInfo: encode the space, always wrap it.
kv::Task space_info(py::object self, py::object req, const char* method, const char* reply) {
    hand_over(self, method, "req", req);
    py::object space = co_await self.attr("_server_impl").attr(method)();
    py::object serialized = serialize(space);
    py::object wrapped = g_space_writer.get().attr("wrap_in_space")(serialized);
    py::object res = response(reply, py::dict("result"_a = wrapped));
    hand_over(self, method, "res", res);
    co_return res;
}

}  // namespace

PYBIND11_MODULE(simgateway, m) {
    py::object typing = py::module_::import("typing");
    m.attr("Iterable") = typing.attr("Iterable");
    m.attr("TypeVar") = typing.attr("TypeVar");
    py::object api = py::module_::import("kavrel.proto.kavrel.v1.main_pb2");
    m.attr("api") = api;
    m.attr("logger_util") = py::module_::import("kavrel.utils.logger");
    m.attr("HistorianSink") = py::module_::import("kavrel.grpc.server.eventsink").attr("HistorianSink");
    m.attr("State") = py::module_::import("kavrel.grpc.server.stepstate").attr("State");
    py::object deserializer = py::module_::import("kavrel.utils.deserializer");
    m.attr("Deserializer") = deserializer.attr("Deserializer");
    m.attr("DeserializerDataType") = deserializer.attr("DeserializerDataType");
    m.attr("Serializer") = py::module_::import("kavrel.utils.serializer").attr("Serializer");
    m.attr("SerializerGymSpace") = py::module_::import("kavrel.utils.spacewriter").attr("SerializerGymSpace");
    m.attr("logger") = m.attr("logger_util").attr("get_logger")("kavrel.grpc.server.simgateway");
    m.attr("T") = m.attr("TypeVar")("T");
    g_deserialize = kv::offered<py::object(PyObject*)>(deserializer, "_c_deserialize");
    g_serialize_into = kv::offered<bool(PyObject*, PyObject*)>(py::module_::import("kavrel.utils.serializer"),
                                                               "_c_serialize_into");
    py::object stepstate = py::module_::import("kavrel.grpc.server.stepstate");
    g_update = kv::offered<void(PyObject*, PyObject*, PyObject*, PyObject*)>(stepstate, "_c_update");
    g_step_response = py::object(api.attr("StepResponse")).release().ptr();  // kept for good
    py::object state_cls = stepstate.attr("State");
    g_state_type = reinterpret_cast<PyTypeObject*>(state_cls.ptr());
    g_state_update = py::object(state_cls.attr("__dict__")["update"]).release().ptr();
    state_cls.release();  // both kept for good
    py::module_ eventsink = py::module_::import("kavrel.grpc.server.eventsink");
    py::object sink_cls = eventsink.attr("HistorianSink");
    g_sink_type = reinterpret_cast<PyTypeObject*>(sink_cls.ptr());
    g_add_item_fn = py::object(sink_cls.attr("__dict__")["add_item"]).release().ptr();
    sink_cls.release();  // both kept for good
    g_add_item = kv::offered<int(PyObject*, PyObject*)>(eventsink, "_c_add_item");

    // Declared types of a handler; resolving them fails the load on a schema
    // that lacks a message.
    auto sig = [&](const char* request, const char* reply) {
        py::dict d;
        d["req"] = api.attr(request);
        if (reply) d["return"] = api.attr(reply);
        return d;
    };

    kv::Class(m, "ServerProxy")
        .def("__init__", "self, server_impl, enable_historian=True",
             [](py::object self, py::object server_impl, py::object enable_historian) {
                 self.attr("_server_impl") = server_impl();
                 self.attr("_eventsink") = g_sink.get()("is_enabled"_a = enable_historian);
                 self.attr("_state") = g_state.get()();
             })
        .annotate(py::dict("server_impl"_a = m.attr("T"), "enable_historian"_a = kv::builtin("bool")))

        .def_async("State", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       hand_over(self, "State", "req", req);
                       // No suspension from here on: one record at one moment.
                       py::object state = self.attr("_state");
                       py::object reward = state.attr("reward");
                       py::dict fields;
                       fields["s"] = serialize(state.attr("state"));
                       fields["a"] = serialize(state.attr("action"));
                       if (!reward.is_none()) fields["r"] = reward;
                       fields["s_next"] = serialize(state.attr("state_next"));
                       fields["a_next"] = serialize(state.attr("action_next"));
                       py::object res = response("StateResponse", fields);
                       hand_over(self, "State", "res", res);
                       co_return res;
                   })
        .annotate(sig("StateRequest", "StateResponse"))

        .def_async("Make", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       hand_over(self, "Make", "req", req);
                       py::object env_id = req.attr("envId");
                       py::object spec = co_await self.attr("_server_impl").attr("Make")(env_id);
                       py::object res = response("MakeResponse", py::dict("spec"_a = serialize(spec)));
                       hand_over(self, "Make", "res", res);
                       co_return res;
                   })
        .annotate(sig("MakeRequest", "MakeResponse"))

        .def_async("ObservationSpaceInfo", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       return space_info(self, req, "ObservationSpaceInfo", "ObservationSpaceInfoResponse");
                   })
        .annotate(sig("ObservationSpaceInfoRequest", "ObservationSpaceInfoResponse"))

        .def_async("ActionSpaceInfo", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       return space_info(self, req, "ActionSpaceInfo", "ActionSpaceInfoResponse");
                   })
        .annotate(sig("ActionSpaceInfoRequest", "ActionSpaceInfoResponse"))

        .def_async("ActionSpaceSample", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       hand_over(self, "ActionSpaceSample", "req", req);
                       py::object action = co_await self.attr("_server_impl").attr("ActionSpaceSample")();
                       py::object serialized = serialize(action);
                       if (!py::isinstance<py::list>(serialized)) serialized = py::list(py::make_tuple(serialized));
                       py::object res = response("ActionSpaceSampleResponse", py::dict("action"_a = serialized));
                       hand_over(self, "ActionSpaceSample", "res", res);
                       co_return res;
                   })
        .annotate(sig("ActionSpaceSampleRequest", "ActionSpaceSampleResponse"))

        .def_async("Reset", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       hand_over(self, "Reset", "req", req);
                       py::object result = co_await self.attr("_server_impl").attr("Reset")();
                       std::vector<py::object> items = kv::unpack(result, 2);
                       self.attr("_state") = g_state.get()("state"_a = items[0], "action"_a = py::none(),
                                                             "reward"_a = py::none());
                       py::dict fields;
                       fields["observation"] = serialize(items[0]);
                       fields["info"] = serialize(items[1]);
                       py::object res = response("ResetResponse", fields);
                       hand_over(self, "Reset", "res", res);
                       co_return res;
                   })
        .annotate(sig("ResetRequest", "ResetResponse"))

        .def_fast<step_handler>("Step", "self, req_it, _", kv::Kind::AsyncGen)
        .annotate(py::dict("req_it"_a = m.attr("Iterable")[api.attr("StepRequest")],
                           "return"_a = m.attr("Iterable")[api.attr("StepResponse")]))

        .def_async("Close", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       hand_over(self, "Close", "req", req);
                       co_await self.attr("_server_impl").attr("Close")();
                       py::object res = response("CloseResponse");
                       hand_over(self, "Close", "res", res);
                       co_return res;
                   })
        .annotate(sig("CloseRequest", "CloseResponse"))

        .def_async("SetScenario", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       hand_over(self, "SetScenario", "req", req);
                       co_await self.attr("_server_impl").attr("SetScenario")(req);
                       py::object res = response("SetScenarioResponse");
                       hand_over(self, "SetScenario", "res", res);
                       co_return res;
                   })
        .annotate(sig("SetScenarioRequest", "SetScenarioResponse"))

        .def_async("GetScenario", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       hand_over(self, "GetScenario", "req", req);
                       py::object scenario = co_await self.attr("_server_impl").attr("GetScenario")();
                       // No scenario set yet: an empty one (RLlib asks before it sets the first).
                       py::object encoded = scenario.is_none() ? g_api.get().attr("Scenario")() : serialize(scenario);
                       py::object res = response("GetScenarioResponse", py::dict("scenario"_a = encoded));
                       hand_over(self, "GetScenario", "res", res);
                       co_return res;
                   })
        .annotate(sig("GetScenarioRequest", "GetScenarioResponse"))

        .def_async("SetRewardFunc", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       kv::print("SetRewardFunc");
                       hand_over(self, "SetRewardFunc", "req", req);
                       co_await self.attr("_server_impl").attr("SetRewardFunc")(req);
                       py::object res = response("SetRewardFuncResponse");
                       hand_over(self, "SetRewardFunc", "res", res);
                       co_return res;
                   })
        .annotate(sig("SetRewardFuncRequest", nullptr))

        // Not part of the simulator contract: served only by a simulator that
        // defines GetRewardFunc, answering the Stringified value it returns.
        .def_async("GetRewardFunc", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       hand_over(self, "GetRewardFunc", "req", req);
                       py::object value = co_await self.attr("_server_impl").attr("GetRewardFunc")();
                       g_deserializer_data_type.get().attr("deserialize_stringified")(value);
                       py::object res = response("GetRewardFuncResponse", py::dict("value"_a = value));
                       hand_over(self, "GetRewardFunc", "res", res);
                       co_return res;
                   })
        .annotate(sig("GetRewardFuncRequest", "GetRewardFuncResponse"))

        .def("_handle_log", "self, attr, category, obj",
             [](py::object self, py::object attr, py::object category, py::object obj) {
                 check_text("attr", attr);
                 check_text("category", category);
                 self.attr("_eventsink").attr("add_item")(record_of(attr.ptr(), category.ptr(), obj.ptr()));
             })
        .annotate(py::dict("attr"_a = kv::builtin("str"), "category"_a = kv::builtin("str")))
        .finish();
    // Kept for good, as the module keeps its class.
    g_handle_log_fn = py::object(m.attr("ServerProxy").attr("__dict__")["_handle_log"]).release().ptr();

    g_api = kv::OldCollaborator(m, "api");
    g_deserializer = kv::OldCollaborator(m, "Deserializer");
    g_deserializer_data_type = kv::OldCollaborator(m, "DeserializerDataType");
    g_serializer = kv::OldCollaborator(m, "Serializer");
    g_space_writer = kv::OldCollaborator(m, "SerializerGymSpace");
    g_sink = kv::OldCollaborator(m, "HistorianSink");
    g_state = kv::OldCollaborator(m, "State");
}
