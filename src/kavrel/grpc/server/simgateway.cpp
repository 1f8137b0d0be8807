// The gRPC face of a user's simulator: every handler hands its request to the
// step publisher, awaits the simulator operation of the same name, encodes the
// result, builds the response, hands that over too and answers with it.
#include "kv.hpp"

namespace {

// This module, for the collaborators it binds (tests may replace them).
// Intentionally leaked: the module lives as long as the interpreter.
PyObject* self_module = nullptr;

py::object bound(const char* name) {
    return py::reinterpret_borrow<py::object>(self_module).attr(name);
}

py::object response(const char* message, py::dict fields = py::dict()) {
    return bound("api").attr(message)(**fields);
}

py::object serialize(py::handle value) {
    return bound("Serializer").attr("serialize")(value);
}

void hand_over(py::handle self, const char* method, const char* category, py::handle message) {
    self.attr("_handle_log")(method, category, message);
}

// Text or None, else a TypeError naming the argument and both types.
void check_text(const char* argument, py::handle value) {
    if (value.is_none() || py::isinstance<py::str>(value)) return;
    kv::raise(PyExc_TypeError, std::string("argument \"") + argument + "\" must be str or None, not " +
                                   std::string(py::str(py::type::handle_of(value).attr("__name__"))));
}

// ObservationSpaceInfo and ActionSpaceInfo: encode the space, always wrap it.
kv::Task space_info(py::object self, py::object req, const char* method, const char* reply) {
    hand_over(self, method, "req", req);
    py::object space = co_await self.attr("_server_impl").attr(method)();
    py::object serialized = serialize(space);
    py::object wrapped = bound("SerializerGymSpace").attr("wrap_in_space")(serialized);
    py::object res = response(reply, py::dict("result"_a = wrapped));
    hand_over(self, method, "res", res);
    co_return res;
}

}  // namespace

PYBIND11_MODULE(simgateway, m) {
    self_module = m.ptr();
    Py_INCREF(self_module);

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
                 self.attr("_eventsink") = bound("HistorianSink")("is_enabled"_a = enable_historian);
                 self.attr("_state") = bound("State")();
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
                       self.attr("_state") = bound("State")("state"_a = items[0], "action"_a = py::none(),
                                                             "reward"_a = py::none());
                       py::dict fields;
                       fields["observation"] = serialize(items[0]);
                       fields["info"] = serialize(items[1]);
                       py::object res = response("ResetResponse", fields);
                       hand_over(self, "Reset", "res", res);
                       co_return res;
                   })
        .annotate(sig("ResetRequest", "ResetResponse"))

        // One request at a time: the next one is read only after the previous
        // response has been taken by the server.
        .def_agen("Step", "self, req_it, _",
                  [](py::object self, py::object req_it, py::object) -> kv::AsyncGen {
                      while (py::object req = co_await kv::anext(req_it)) {
                          hand_over(self, "Step", "req", req);
                          py::object action = bound("Deserializer").attr("deserialize")(req.attr("action"));
                          py::object result = co_await self.attr("_server_impl").attr("Step")(action);
                          std::vector<py::object> items = kv::unpack(result, 5);
                          // Looked up after the await: a Reset meanwhile replaced the record.
                          self.attr("_state").attr("update")(items[0], action, items[1]);
                          py::dict fields;
                          fields["observation"] = serialize(items[0]);
                          fields["reward"] = items[1];
                          fields["terminated"] = items[2];
                          fields["truncated"] = items[3];
                          fields["info"] = serialize(items[4]);
                          py::object res = response("StepResponse", fields);
                          hand_over(self, "Step", "res", res);
                          co_yield res;
                      }
                  })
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
                       py::object encoded = scenario.is_none() ? bound("api").attr("Scenario")() : serialize(scenario);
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
                       bound("DeserializerDataType").attr("deserialize_stringified")(value);
                       py::object res = response("GetRewardFuncResponse", py::dict("value"_a = value));
                       hand_over(self, "GetRewardFunc", "res", res);
                       co_return res;
                   })
        .annotate(sig("GetRewardFuncRequest", "GetRewardFuncResponse"))

        .def("_handle_log", "self, attr, category, obj",
             [](py::object self, py::object attr, py::object category, py::object obj) {
                 check_text("attr", attr);
                 check_text("category", category);
                 // Keys interned once: a record is built twice per call.
                 static PyObject* const keys[3] = {PyUnicode_InternFromString("method"),
                                                   PyUnicode_InternFromString("category"),
                                                   PyUnicode_InternFromString("data")};
                 py::dict record;
                 PyObject* values[3] = {attr.ptr(), category.ptr(), obj.ptr()};
                 for (int i = 0; i < 3; ++i) {
                     if (PyDict_SetItem(record.ptr(), keys[i], values[i]) < 0) throw py::error_already_set();
                 }
                 self.attr("_eventsink").attr("add_item")(record);
             })
        .annotate(py::dict("attr"_a = kv::builtin("str"), "category"_a = kv::builtin("str")))
        .finish();
}
