// The gRPC face of a user's simulator: every handler hands its request to the
// step publisher, awaits the simulator operation of the same name, encodes the
// result, builds the response, hands that over too and answers with it.
//
// A handler that raises is told to the servicer's `on_failure(method, error)`
// when one is set (the entry program logs it there); the call fails as before.
#include "simgateway.hpp"

#include <string_view>
#include <unordered_map>

using namespace pybind11::literals;

namespace simgateway {

// The module's collaborators, looked up at call time (tests may replace them).
// The codec, the record's update, the sink's add_item and the response's class
// are called directly while they are the originals. Bound in this order; the
// result check (simgateway.hpp) shares some.
kv::Collaborator Iterable{"Iterable", "typing", "Iterable"};
kv::Collaborator TypeVar{"TypeVar", "typing", "TypeVar"};
kv::Collaborator api{"api", "kavrel.proto.kavrel.v1", "main_pb2"};
kv::Collaborator logger_util{"logger_util", "kavrel.utils.logger", kv::whole};
kv::Collaborator<int(PyObject*, PyObject*)> HistorianSink{"HistorianSink", "kavrel.grpc.server.eventsink",
                                                          "HistorianSink", "_c_add_item"};
kv::Collaborator<void(PyObject*, PyObject*, PyObject*, PyObject*)> State{"State", "kavrel.grpc.server.stepstate",
                                                                         "State", "_c_update"};
kv::Collaborator<py::object(PyObject*)> Deserializer{"Deserializer", "kavrel.utils.deserializer", "Deserializer",
                                                     "_c_deserialize"};
kv::Collaborator DeserializerDataType{"DeserializerDataType", "kavrel.utils.deserializer", "DeserializerDataType"};
kv::Collaborator<bool(PyObject*, PyObject*)> Serializer{"Serializer", "kavrel.utils.serializer", "Serializer",
                                                        "_c_serialize_into"};
kv::Collaborator SerializerGymSpace{"SerializerGymSpace", "kavrel.utils.spacewriter", "SerializerGymSpace"};
kv::Collaborator<> EnvSpec{"EnvSpec", "gymnasium.envs.registration", "EnvSpec"};
kv::Collaborator<> GymSpace{"GymSpace", "gymnasium.spaces", "Space"};
kv::Collaborator<> isawaitable{"isawaitable", "inspect", "isawaitable"};
kv::Collaborator<> np{"np", "numpy", kv::whole};
kv::Collaborator logger{kv::own_logger};
kv::Part StepResponse{api, "StepResponse"};
kv::Method update{State, "update"};
kv::Method add_item{HistorianSink, "add_item"};
kv::Method handle_log{"_handle_log"};  // bound to ServerProxy once it is built

py::object serialize(py::handle value) {
    return Serializer.get().attr("serialize")(value);
}

}  // namespace simgateway

namespace {

using namespace simgateway;
using codec::steal;

struct Names {
    PyObject* eventsink = kv::interned("_eventsink");
    PyObject* server_impl = kv::interned("_server_impl");
    PyObject* state = kv::interned("_state");
    PyObject* on_failure = kv::interned("on_failure");
    PyObject* keys[3] = {kv::interned("method"), kv::interned("category"), kv::interned("data")};
};

const Names& names() {
    return kv::names<Names>();
}

py::object response(const char* message, py::dict fields = py::dict()) {
    return api.get().attr(message)(**fields);
}

// ---------------------------------------------------------------- records

// The record the publisher gets: {"method": ..., "category": ..., "data": ...}.
py::dict record_of(PyObject* method, PyObject* category, PyObject* data) {
    py::dict record;
    PyObject* values[3] = {method, category, data};
    for (int i = 0; i < 3; ++i)
        if (PyDict_SetItem(record.ptr(), names().keys[i], values[i]) < 0) throw py::error_already_set();
    return record;
}

// A handler's literal method and category names as Python texts.
PyObject* text_of(const char* literal) {
    static std::unordered_map<const char*, PyObject*> texts;  // the GIL guards it
    PyObject*& t = texts[literal];
    if (!t) t = kv::interned(literal);
    return t;
}

// While the servicer's _handle_log and its sink's add_item are the ones bound
// at load, a hand-over runs in C++.
void hand_over(py::handle self, const char* method, const char* category, py::handle message) {
    if (handle_log.original(self.ptr())) {
        py::object sink = codec::get(self.ptr(), names().eventsink);
        if (add_item.original(sink.ptr())) {
            py::dict record = record_of(text_of(method), text_of(category), message.ptr());
            if (HistorianSink.fast()(sink.ptr(), record.ptr()) < 0) throw py::error_already_set();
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

// A handler's failure, told to the servicer's `on_failure` when one is set.
// Only on the way out of a failed call: the hook's own error is reported as
// unraisable and the handler's error goes on.
void tell_failure(py::handle self, const char* method, py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) return;  // cancelled, or the server closing the stream
    PyObject* hook = PyObject_GetAttr(self.ptr(), names().on_failure);
    if (!hook) {
        PyErr_Clear();
        return;
    }
    py::object on_failure = steal(hook);
    if (on_failure.is_none()) return;
    try {
        on_failure(method, e.value());
    } catch (py::error_already_set& hook_error) {
        hook_error.discard_as_unraisable(on_failure);
    }
}

// ---------------------------------------------------------------- step path

py::object decode_action(PyObject* req) {
    py::object msg = codec::get(req, step_names().action);
    if (Deserializer.original()) return Deserializer.fast()(msg.ptr());
    return Deserializer.get().attr("deserialize")(msg);
}

// Looked up after the await: a Reset meanwhile replaced the record.
void update_record(PyObject* self, PyObject* observation, PyObject* action, PyObject* reward) {
    py::object state = codec::get(self, names().state);
    if (update.original(state.ptr())) return State.fast()(state.ptr(), observation, action, reward);
    py::object fn = state.attr("update");
    PyObject* args[] = {observation, action, reward};
    steal(PyObject_Vectorcall(fn.ptr(), args, 3, nullptr));
}

// The StepResponse: observation and info encoded in place while the codec and
// the schema are the originals, else built from its fields as the Part's
// Python would.
py::object step_response(const std::vector<py::object>& items) {
    PyObject* const* fields = step_names().result;
    if (api.original() && Serializer.original()) {
        py::object res = steal(PyObject_CallNoArgs(StepResponse.ptr()));
        auto encode_in_place = [&](int i) {
            return Serializer.fast()(codec::get(res.ptr(), fields[i]).ptr(), items[i].ptr());
        };
        if (encode_in_place(result::observation) && encode_in_place(result::info)) {
            // As in the constructor, None leaves a field unset.
            for (int i : {result::reward, result::terminated, result::truncated})
                if (items[i].ptr() != Py_None) codec::set(res.ptr(), fields[i], items[i].ptr());
            return res;
        }
    }
    py::dict kwargs;
    for (int i = 0; i < result::size; ++i) {
        bool encoded = i == result::observation || i == result::info;
        kwargs[py::handle(fields[i])] = encoded ? serialize(items[i]) : items[i];
    }
    return response("StepResponse", kwargs);
}

// One request at a time: the next one is read only after the previous
// response has been taken by the server.
kv::AsyncGen step_stream(py::object self, py::object req_it) {
    while (py::object req = co_await kv::anext(req_it)) {
        py::object res;
        // How far the request got: a failure of the simulator's part is named.
        enum { before, awaiting, unpacking, checking, recording, encoding, after } stage = before;
        py::object pending, returned;
        std::vector<py::object> items;
        try {
            hand_over(self, "Step", "req", req);
            py::object action = decode_action(req.ptr());
            py::object sim = codec::get(self.ptr(), names().server_impl);
            PyObject* args[] = {sim.ptr(), action.ptr()};
            pending = steal(
                PyObject_VectorcallMethod(step_names().Step, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            stage = awaiting;
            returned = co_await pending;
            stage = unpacking;
            items = step_items(self, returned);
            stage = checking;
            check_step_parts(self, items);
            stage = recording;
            update_record(self.ptr(), items[result::observation].ptr(), action.ptr(), items[result::reward].ptr());
            stage = encoding;
            res = step_response(items);
            stage = after;
            hand_over(self, "Step", "res", res);
        } catch (py::error_already_set& e) {
            try {
                name_unprintable(self, "Step", e);
                if (stage == awaiting) name_plain_def(self, "Step", pending, e);
                if (stage == encoding)
                    name_unencodable(self, "Step", items[result::observation], items[result::info], e);
            } catch (py::error_already_set& named) {
                tell_failure(self, "Step", named);
                throw;
            }
            tell_failure(self, "Step", e);
            throw;
        }
        co_yield res;
    }
}

// Step as the server calls it, once per stream: (self, req_it, context).
py::object step_handler(PyObject* const* args) {
    return step_stream(py::reinterpret_borrow<py::object>(args[0]), py::reinterpret_borrow<py::object>(args[1]))
        .to_python();
}

// ---------------------------------------------------------------- unary handlers

// What a unary handler passes to the simulator operation of its name.
enum class Pass { nothing, env_id, request, no_call };

// The response's fields from what the operation returned.
using Fields = py::dict (*)(py::handle self, py::object result);

// A unary handler: hands the request over, awaits the simulator operation of
// the same name, makes the response from the fields of its result, hands the
// response over too and answers with it.
struct Unary {
    const char* name;  // the RPC and the simulator operation
    const char* request;
    const char* response;
    Pass pass;
    Fields fields;
    bool return_annotated = true;
    bool prints_name = false;
};

kv::Task unary(const Unary* h, py::object self, py::object req) {
    py::object pending;
    bool awaiting = false;
    try {
        if (h->prints_name) kv::print(h->name);
        hand_over(self, h->name, "req", req);
        py::object result = py::none();
        if (h->pass != Pass::no_call) {
            py::object arg = h->pass == Pass::env_id ? py::object(req.attr("envId")) : req;
            py::object operation = self.attr("_server_impl").attr(h->name);
            pending = h->pass == Pass::nothing ? operation() : operation(arg);
            awaiting = true;
            result = co_await pending;
            awaiting = false;
        }
        py::object res = response(h->response, h->fields(self, result));
        hand_over(self, h->name, "res", res);
        co_return res;
    } catch (py::error_already_set& e) {
        try {
            name_unprintable(self, h->name, e);
            if (awaiting) name_plain_def(self, h->name, pending, e);
        } catch (py::error_already_set& named) {
            tell_failure(self, h->name, named);
            throw;
        }
        tell_failure(self, h->name, e);
        throw;
    }
}

py::dict state_fields(py::handle self, py::object) {
    // No suspension from here on: one record at one moment.
    py::object state = self.attr("_state");
    py::object reward = state.attr("reward");
    py::dict fields;
    fields["s"] = serialize(state.attr("state"));
    fields["a"] = serialize(state.attr("action"));
    if (!reward.is_none()) fields["r"] = reward;
    fields["s_next"] = serialize(state.attr("state_next"));
    fields["a_next"] = serialize(state.attr("action_next"));
    return fields;
}

// Make's result, checked, then encoded (a field the wire cannot carry named).
py::dict spec_fields(py::handle self, py::object spec) {
    check_spec(self, spec);
    try {
        return py::dict("spec"_a = serialize(spec));
    } catch (py::error_already_set& e) {
        name_unencodable_spec(self, spec, e);
        throw;
    }
}

// A space is always wrapped.
py::dict space_fields(py::handle self, const char* method, py::object space) {
    check_space(self, method, space);
    py::object serialized;
    try {
        serialized = serialize(space);
    } catch (py::error_already_set& e) {
        name_unencodable_space(self, method, e);
        throw;
    }
    return py::dict("result"_a = SerializerGymSpace.get().attr("wrap_in_space")(serialized));
}

py::dict observation_space_fields(py::handle self, py::object space) {
    return space_fields(self, "ObservationSpaceInfo", space);
}

py::dict action_space_fields(py::handle self, py::object space) {
    return space_fields(self, "ActionSpaceInfo", space);
}

py::dict sample_fields(py::handle, py::object action) {
    py::object serialized = serialize(action);
    if (!py::isinstance<py::list>(serialized)) serialized = py::list(py::make_tuple(serialized));
    return py::dict("action"_a = serialized);
}

// A reset starts a new record.
py::dict reset_fields(py::handle self, py::object result) {
    auto [observation, info] = reset_items(self, result);
    self.attr("_state") = State.get()("state"_a = observation, "action"_a = py::none(), "reward"_a = py::none());
    py::dict fields;
    try {
        fields["observation"] = serialize(observation);
        fields["info"] = serialize(info);
    } catch (py::error_already_set& e) {
        name_unencodable(self, "Reset", observation, info, e);
        throw;
    }
    return fields;
}

py::dict no_fields(py::handle, py::object) {
    return py::dict();
}

// No scenario set yet: an empty one (RLlib asks before it sets the first).
py::dict scenario_fields(py::handle, py::object scenario) {
    py::object encoded = scenario.is_none() ? api.get().attr("Scenario")() : serialize(scenario);
    return py::dict("scenario"_a = encoded);
}

py::dict reward_func_fields(py::handle, py::object value) {
    DeserializerDataType.get().attr("deserialize_stringified")(value);
    return py::dict("value"_a = value);
}

// In the class's order; Step, a stream, comes after Reset.
const Unary unary_handlers[] = {
    {"State", "StateRequest", "StateResponse", Pass::no_call, state_fields},
    {"Make", "MakeRequest", "MakeResponse", Pass::env_id, spec_fields},
    {"ObservationSpaceInfo", "ObservationSpaceInfoRequest", "ObservationSpaceInfoResponse", Pass::nothing,
     observation_space_fields},
    {"ActionSpaceInfo", "ActionSpaceInfoRequest", "ActionSpaceInfoResponse", Pass::nothing, action_space_fields},
    {"ActionSpaceSample", "ActionSpaceSampleRequest", "ActionSpaceSampleResponse", Pass::nothing, sample_fields},
    {"Reset", "ResetRequest", "ResetResponse", Pass::nothing, reset_fields},
    {"Close", "CloseRequest", "CloseResponse", Pass::nothing, no_fields},
    {"SetScenario", "SetScenarioRequest", "SetScenarioResponse", Pass::request, no_fields},
    {"GetScenario", "GetScenarioRequest", "GetScenarioResponse", Pass::nothing, scenario_fields},
    {"SetRewardFunc", "SetRewardFuncRequest", "SetRewardFuncResponse", Pass::request, no_fields,
     /*return_annotated=*/false, /*prints_name=*/true},
    // Not part of the simulator contract: served only by a simulator that
    // defines GetRewardFunc, answering the Stringified value it returns.
    {"GetRewardFunc", "GetRewardFuncRequest", "GetRewardFuncResponse", Pass::nothing, reward_func_fields},
};

}  // namespace

PYBIND11_MODULE(simgateway, m) {
    kv::wire(m);
    m.attr("T") = TypeVar.get()("T");
    py::handle schema = api.at_load();

    // Declared types of a handler; resolving them fails the load on a schema
    // that lacks a message.
    auto sig = [&](const Unary& h) {
        py::dict d;
        d["req"] = schema.attr(h.request);
        if (h.return_annotated) d["return"] = schema.attr(h.response);
        return d;
    };

    kv::Class proxy(m, "ServerProxy");
    proxy
        .def("__init__", "self, server_impl, enable_historian=True",
             [](py::object self, py::object server_impl, py::object enable_historian) {
                 self.attr("_server_impl") = server_impl();
                 self.attr("_eventsink") = HistorianSink.get()("is_enabled"_a = enable_historian);
                 self.attr("_state") = State.get()();
             })
        .annotate(py::dict("server_impl"_a = m.attr("T"), "enable_historian"_a = kv::builtin("bool")));
    for (const Unary& h : unary_handlers) {
        proxy
            .def_async(h.name, "self, req, _",
                       [&h](py::object self, py::object req, py::object) { return unary(&h, self, req); })
            .annotate(sig(h));
        if (std::string_view(h.name) == "Reset")
            proxy.def_fast<step_handler>("Step", "self, req_it, _", kv::Kind::AsyncGen)
                .annotate(py::dict("req_it"_a = Iterable.get()[schema.attr("StepRequest")],
                                   "return"_a = Iterable.get()[schema.attr("StepResponse")]));
    }
    proxy
        .def("_handle_log", "self, attr, category, obj",
             [](py::object self, py::object attr, py::object category, py::object obj) {
                 check_text("attr", attr);
                 check_text("category", category);
                 self.attr("_eventsink").attr("add_item")(record_of(attr.ptr(), category.ptr(), obj.ptr()));
             })
        .annotate(py::dict("attr"_a = kv::builtin("str"), "category"_a = kv::builtin("str")));
    handle_log.bind_class(proxy.finish());
}
