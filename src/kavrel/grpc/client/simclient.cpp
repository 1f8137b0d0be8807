// Trainer-side client of the simulator service: one ClientImpl drives one
// remote simulator over a grpc.aio channel, on the event loop of its caller.
#include "../../common.hpp"
#include "../../utils/codec.hpp"
#include "../msglimit.hpp"
#include "../stepnames.hpp"

#include <string>

using namespace pybind11::literals;

namespace {

using codec::steal;

// The module's collaborators, looked up at call time (tests replace them).
// The codec and the request's class are called directly while they are the
// originals.
kv::Collaborator logger_util{"logger_util", "kavrel.utils.logger", kv::whole};
kv::Collaborator grpc{"grpc", "grpc", kv::whole};
kv::Collaborator api_v1{"api_v1", "kavrel.proto.kavrel.v1", "main_pb2"};
kv::Collaborator api_service_v1{"api_service_v1", "kavrel.proto.kavrel.v1", "main_pb2_grpc"};
kv::Collaborator AttrDict{"AttrDict", "kavrel.utils.dotdict", "AttrDict"};
kv::Collaborator<py::object(PyObject*)> Deserializer{"Deserializer", "kavrel.utils.deserializer", "Deserializer",
                                                     "_c_deserialize"};
kv::Collaborator<bool(PyObject*, PyObject*)> Serializer{"Serializer", "kavrel.utils.serializer", "Serializer",
                                                        "_c_serialize_into"};
kv::Collaborator logger{kv::own_logger};
// StepRequest and aio_eof are used just where api_v1 or grpc has been checked to be the original.
// With a replacement in place, step_request and is_eof look the same things up through the
// replacement instead.
kv::Part StepRequest{api_v1, "StepRequest"};
kv::Part aio_eof{grpc, "aio.EOF"};

// Gives the message class, not an instance: callers call the result, with the fields as keywords
// or with nothing for an empty request.
py::object request(const char* message) { return api_v1.get().attr(message); }

py::object decode(py::handle message) { return Deserializer.get().attr("deserialize")(message); }

py::object encode(py::handle value) { return Serializer.get().attr("serialize")(value); }

void log(py::handle self, const std::string& message) {
    // The tags come from envId, so it has to be set before the first line is logged; the
    // constructor does that.
    py::list tags = common::tags_of(self.attr("envId"));
    logger.get().attr("log")(message, tags);
}

// A failed call's status, in one line.
std::string describe(const py::error_already_set& e) {
    py::handle exc = e.value();
    // Cancellation is tested first, so it is reported as one plain word whatever attributes the
    // exception has.
    if (e.matches(py::module_::import("asyncio").attr("CancelledError"))) return "cancelled";
    // Recognised by its two methods rather than by class, so this works for a replaced grpc too. A
    // code without a name is printed as it is. A call that ends with StatusCode.UNAVAILABLE and
    // the details "no route" gives "UNAVAILABLE: no route".
    if (py::hasattr(exc, "code") && py::hasattr(exc, "details")) {
        py::object code = exc.attr("code")();
        std::string name = py::str(py::getattr(code, "name", code));
        return name + ": " + std::string(py::str(exc.attr("details")()));
    }
    return kv::type_name(exc) + ": " + std::string(py::str(exc));
}

// A failed call keeps its gRPC error, which learns which call it was
// (`kavrel_call`), for the environment's report.
void name_failed_call(py::error_already_set& e, const char* call) {
    // Exceptions of other kinds, such as a decoding error, pass through unmarked.
    if (e.matches(grpc.get().attr("RpcError"))) e.value().attr("kavrel_call") = call;
}

// Where the first failure of a call not waited for waits until a caller
// collects it (the environment raises it); later ones are only logged.
constexpr const char* call_failure_attr = "_call_failure";

// Awaits a call whose caller does not wait for it; a failure is logged and
// kept for the caller.
kv::Task settle(py::object self, py::object call, std::string method) {
    // The arguments are taken by value because this coroutine runs on after start_unawaited has
    // returned; its frame keeps the client, the call and the method's name alive.
    try {
        co_await call;
    } catch (py::error_already_set& e) {
        log(self, method + " failed (" + describe(e) + ")");
        // Cancellation goes on, so that the task ends as cancelled. It is logged but not kept as a
        // failure of the call.
        if (e.matches(py::module_::import("asyncio").attr("CancelledError"))) throw;
        name_failed_call(e, method.c_str());
        // A failure already waiting stays in place: if SetScenario fails and then SetRewardFunc,
        // the caller finds the SetScenario error. Once the attribute is none again, the next
        // failure is kept.
        if (py::getattr(self, call_failure_attr, py::none()).is_none()) self.attr(call_failure_attr) = e.value();
    }
    // A kept failure still ends the task normally, so asyncio does not also report an exception
    // that nobody retrieved.
    co_return py::none();
}

// Starts `method` with `req` and returns at once. The client holds the call
// until it ends, so the library never cancels it as garbage before it is sent.
void start_unawaited(py::object self, const char* method, py::object req) {
    // An exception raised while the call or its task is being made goes straight to the caller;
    // settle sees just what happens while the call is awaited.
    py::object call = self.attr("client").attr(method)(req, "timeout"_a = self.attr("timeout"));
    py::object pending = py::getattr(self, "_pending_calls", py::none());
    if (pending.is_none()) {
        pending = py::set();
        self.attr("_pending_calls") = pending;
    }
    // Raises RuntimeError when no loop is running, so this function must be called from code that
    // runs on the loop.
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    py::object task = loop.attr("create_task")(settle(self, call, method).to_python(), "name"_a = method);
    // The event loop itself holds tasks by weak references, so this set is what keeps the task,
    // and through its coroutine the call, alive. The done callback receives the task as its
    // argument, so discard removes just that entry and the set does not grow with finished calls.
    pending.attr("add")(task);
    task.attr("add_done_callback")(pending.attr("discard"));
}

// ---------------------------------------------------------------- step path

struct Names {
    PyObject* client = kv::interned("client");
    PyObject* read = kv::interned("read");
    PyObject* timeout = kv::interned("timeout");
    // The vectorcall protocol takes keyword names as a tuple. The reference is released on
    // purpose, so the tuple is never freed and its pointer stays valid for later steps.
    PyObject* timeout_kw = py::make_tuple(py::handle(timeout)).release().ptr();  // call keyword names
};

py::object step_request(py::handle action) {
    // Both must be originals: the quick way creates the real message class and has the C++
    // serializer write straight into its action field.
    if (api_v1.original() && Serializer.original()) {
        py::object req = steal(PyObject_CallNoArgs(StepRequest.ptr()));
        // When the serializer declines the action, this request is dropped and the general way
        // below builds a new one, so nothing half written is sent.
        if (Serializer.fast()(codec::get(req.ptr(), step_names().action).ptr(), action.ptr())) return req;
    }
    return request("StepRequest")("action"_a = encode(action));
}

py::object decode_member(PyObject* reply, PyObject* name) {
    py::object msg = codec::get(reply, name);
    if (Deserializer.original()) return Deserializer.fast()(msg.ptr());
    return Deserializer.get().attr("deserialize")(msg);
}

bool is_eof(py::handle reply) {
    // Compared by identity, since the end of a stream is marked by one particular object. A
    // replaced grpc is asked for its own marker.
    if (grpc.original()) return reply.ptr() == aio_eof.ptr();
    return reply.is(grpc.get().attr("aio").attr("EOF"));
}

kv::Task step(py::object self, py::object action) {
    const Names& n = kv::names<Names>();
    py::object req = step_request(action);
    // A stream of its own for this one request; its request side closes
    // after it, and the servicer then ends the stream.
    py::object requests = steal(PyList_New(1));
    // PyList_SET_ITEM takes over the reference, hence the release; req is empty from here on. The
    // iterator made next keeps the list, and so the request, alive.
    PyList_SET_ITEM(requests.ptr(), 0, req.release().ptr());
    py::object it = steal(PyObject_GetIter(requests.ptr()));
    // Set by init, which must have run before the first step.
    py::object client = codec::get(self.ptr(), n.client);
    py::object timeout = codec::get(self.ptr(), n.timeout);
    // Borrowed pointers, owned by the locals above. The count of 2 covers the client, on which the
    // method is called, and the iterator; the third value belongs to the keyword named in
    // timeout_kw. The offset flag allows args[0] to be changed during the call, which a local
    // array permits.
    PyObject* args[] = {client.ptr(), it.ptr(), timeout.ptr()};
    py::object call = steal(
        PyObject_VectorcallMethod(step_names().Step, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.timeout_kw));
    // Just one reply is read. The call stays in the coroutine's frame meanwhile, because grpc.aio
    // cancels an unfinished call that is garbage collected.
    py::object reading = steal(PyObject_CallMethodNoArgs(call.ptr(), n.read));
    py::object reply = co_await reading;
    // The stream ended without a reply: the caller gets None instead of the five-part tuple and
    // has to check for it.
    if (is_eof(reply)) co_return py::none();
    PyObject* const* fields = step_names().result;
    py::object observation = decode_member(reply.ptr(), fields[result::observation]);
    py::object info = decode_member(reply.ptr(), fields[result::info]);
    // Reward and the two flags are handed on as the message holds them; just observation and info
    // need decoding.
    co_return py::make_tuple(observation, codec::get(reply.ptr(), fields[result::reward]),
                             codec::get(reply.ptr(), fields[result::terminated]),
                             codec::get(reply.ptr(), fields[result::truncated]), info);
}

// The coroutine keeps the two pointers, not copies of the texts, so they must outlive it; its
// callers pass string literals.
kv::Task space_info(py::object self, const char* method, const char* message) {
    py::object call = self.attr("client").attr(method)(request(message)(), "timeout"_a = self.attr("timeout"));
    py::object reply = co_await call;
    co_return decode(reply.attr("result"));
}

kv::Task init(py::object self) {
    log(self, "Trying to connect on " + std::string(py::str(self.attr("address"))));
    // Creating the channel does not wait for the simulator, so an unreachable address first shows
    // as a failure of Make. A malformed size setting raises ValueError here, before a channel
    // exists; the default of 64 MiB becomes 67108864 bytes in each direction.
    self.attr("channel") = grpc.get().attr("aio").attr("insecure_channel")(
        self.attr("address"), "options"_a = msglimit::options(msglimit::bytes()));
    log(self, "Initializing Client");
    self.attr("client") = api_service_v1.get().attr("KavrelStub")(self.attr("channel"));
    log(self, "Creating environment");
    // Follows the progress of the calls below, so that the handler can name the one that failed.
    // It is declared outside the try block to be visible there, and must be changed before each
    // new call.
    const char* call = "Make";
    try {
        py::object make = self.attr("client").attr("Make")(
            request("MakeRequest")("envId"_a = self.attr("envId")), "timeout"_a = self.attr("timeout"));
        py::object reply = co_await make;
        self.attr("spec") = AttrDict.get()(decode(reply.attr("spec")));
        log(self, "Getting Action Space");
        call = "ActionSpaceInfo";
        // Called through the Python attribute, so an override in a subclass takes effect. The
        // result is stored, and action_space_info later returns it without a remote call.
        py::object action_space = co_await self.attr("_action_space_info")();
        self.attr("action_space") = action_space;
        log(self, "Getting Observation Space");
        call = "ObservationSpaceInfo";
        py::object observation_space = co_await self.attr("_observation_space_info")();
        self.attr("observation_space") = observation_space;
    } catch (py::error_already_set& e) {
        // If ObservationSpaceInfo fails, the error carries that name, while channel, client, spec
        // and action_space remain set on the object. The same exception is then raised again.
        name_failed_call(e, call);
        throw;
    }
    log(self, "Initialization Done");
    co_return py::none();
}

}  // namespace

PYBIND11_MODULE(simclient, m) {
    kv::wire(m);
    m.doc() = "Client of the simulator service.";

    py::dict metadata;
    metadata["render.modes"] = py::list(py::make_tuple("human"));

    kv::Class(m, "ClientImpl")
        .attr("metadata", metadata)
        .def("__init__", "self, simId, envId, address",
             [](py::object self, py::object simId, py::object envId, py::object address) {
                 // Nothing is connected yet: the channel and the stub come from init, which has to
                 // be awaited before the methods that call the simulator.
                 self.attr("simId") = simId;
                 self.attr("envId") = envId;
                 self.attr("address") = address;
                 self.attr("scenario") = py::none();
                 self.attr("timeout") = py::none();  // deadline of each call in seconds; none: no deadline
             })
        .def_async("init", "self", &init)
        .def_async("_observation_space_info", "self",
                   [](py::object self) {
                       // Asks the simulator on every call, whereas observation_space_info returns
                       // the value init stored.
                       return space_info(self, "ObservationSpaceInfo", "ObservationSpaceInfoRequest");
                   })
        .def_async("observation_space_info", "self",
                   [](py::object self) -> kv::Task { co_return py::object(self.attr("observation_space")); })
        .def_async("_action_space_info", "self",
                   [](py::object self) { return space_info(self, "ActionSpaceInfo", "ActionSpaceInfoRequest"); })
        .def("action_space_info", "self", [](py::object self) { return self.attr("action_space"); })
        .def_async("reset", "self",
                   [](py::object self) -> kv::Task {
                       // Awaiting this call gives the reply itself, unlike step, which opens a
                       // stream and reads from it.
                       py::object call = self.attr("client").attr("Reset")(request("ResetRequest")(),
                           "timeout"_a = self.attr("timeout"));
                       py::object reply = co_await call;
                       py::object observation = decode(reply.attr("observation"));
                       py::object info = decode(reply.attr("info"));
                       co_return py::make_tuple(observation, info);
                   })
        .def_async("state", "self",
                   [](py::object self) -> kv::Task {
                       py::object call = self.attr("client").attr("State")(request("StateRequest")(),
                           "timeout"_a = self.attr("timeout"));
                       py::object reply = co_await call;
                       py::object s = decode(reply.attr("s"));
                       py::object a = decode(reply.attr("a"));
                       py::object s_next = decode(reply.attr("s_next"));
                       py::object a_next = decode(reply.attr("a_next"));
                       // The r field goes out as the reply holds it; the other four have been
                       // decoded.
                       co_return py::make_tuple(s, a, reply.attr("r"), s_next, a_next);
                   })
        .def_async("action_space_sample", "self",
                   [](py::object self) -> kv::Task {
                       py::object call =
                           self.attr("client").attr("ActionSpaceSample")(request("ActionSpaceSampleRequest")(),
                               "timeout"_a = self.attr("timeout"));
                       py::object reply = co_await call;
                       py::list actions;
                       // Keeps the order of the reply; a reply without actions gives an empty
                       // list.
                       for (py::handle action : reply.attr("action")) actions.append(decode(action));
                       co_return actions;
                   })
        .def_async("step", "self, action", [](py::object self, py::object action) { return step(self, action); })
        .def_async("close", "self",
                   [](py::object self) -> kv::Task {
                       py::object call = self.attr("client").attr("Close")(request("CloseRequest")(),
                           "timeout"_a = self.attr("timeout"));
                       // Waited for, so a failure is raised here and not put aside as for
                       // set_scenario.
                       co_await call;
                       co_return py::none();
                   })
        .def_async("set_scenario", "self, scenario",
                   [](py::object self, py::object scenario) -> kv::Task {
                       // Encoded before the call starts, so a scenario that cannot be encoded
                       // raises here, and changes made to it afterwards do not reach the request.
                       py::object req = request("SetScenarioRequest")("scenario"_a = encode(scenario));
                       // Returning does not mean the simulator has accepted the scenario; a later
                       // failure is left in _call_failure.
                       start_unawaited(self, "SetScenario", req);
                       co_return py::none();
                   })
        .def_async("get_scenario", "self",
                   [](py::object self) -> kv::Task {
                       py::object call = self.attr("client").attr("GetScenario")(request("GetScenarioRequest")(),
                           "timeout"_a = self.attr("timeout"));
                       // The caller receives the reply message itself, not decoded.
                       co_return co_await call;
                   })
        .def_async("set_reward_func", "self, reward_func",
                   [](py::object self, py::object reward_func) -> kv::Task {
                       // This goes through serialize_stringify, not the serialize method used for
                       // actions and scenarios, and an error in it reaches the caller at once.
                       py::object value = Serializer.get().attr("serialize_stringify")(reward_func);
                       py::object req = request("SetRewardFuncRequest")("value"_a = value);
                       start_unawaited(self, "SetRewardFunc", req);
                       co_return py::none();
                   })
        .finish();
}
