// The contract a user's simulator implements: ten coroutine operations through
// which the servicer drives it. The base class holds no state and does no work.
#include "kv.hpp"

using namespace pybind11::literals;

namespace {

kv::Collaborator abc{"abc", "abc", kv::whole};
kv::Collaborator Any{"Any", "typing", "Any"};
kv::Collaborator Dict{"Dict", "typing", "Dict"};
kv::Collaborator SupportsFloat{"SupportsFloat", "typing", "SupportsFloat"};
kv::Collaborator Tuple{"Tuple", "typing", "Tuple"};
kv::Collaborator gym{"gym", "gymnasium", kv::whole};
kv::Collaborator EnvSpec{"EnvSpec", "gymnasium.envs.registration", "EnvSpec"};
kv::Collaborator Space{"Space", "gymnasium.spaces", "Space"};

// Marks a plain function that returns a coroutine as a coroutine function for
// asyncio (and for inspect where the interpreter offers the marker).
void mark_coroutine_function(py::handle fn) {
    py::object inspect = py::module_::import("inspect");
    // Python 3.12 and later offer this marker. Returning here keeps the older asyncio marker off a
    // function that already has the public one.
    if (py::hasattr(inspect, "markcoroutinefunction")) {
        inspect.attr("markcoroutinefunction")(fn);
        return;
    }
    py::object coroutines = py::module_::import("asyncio.coroutines");
    // asyncio recognises this marker by identity, so the attribute must be the very object held by
    // asyncio.coroutines. An interpreter with neither marker leaves `fn` unmarked, without an
    // error.
    if (py::hasattr(coroutines, "_is_coroutine")) fn.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
}

}  // namespace

PYBIND11_MODULE(simbase, m) {
    kv::wire(m);
    py::object str_type = kv::builtin("str");
    py::object bool_type = kv::builtin("bool");
    py::handle any = Any.at_load();
    py::handle tuple = Tuple.at_load();
    py::handle space = py::handle(gym.at_load()).attr("Space");
    // Indexing with a pair is Python's Dict[str, Any]. Reset and Step both use it for their info
    // part.
    py::object info_type = py::handle(Dict.at_load())[py::make_tuple(str_type, any)];

    // The empty body of Make, created after the argument check.
    py::object make_body = kv::make_function("kavrel.grpc.server.simbase", "ServerKavrel.Make", "self, env_id",
                                             kv::Kind::Coroutine, py::none());

    // The ABC base brings in ABCMeta, which refuses to instantiate a subclass that leaves an
    // abstract operation undefined.
    kv::Class cls(m, "ServerKavrel", {py::handle(abc.at_load()).attr("ABC")});
    // A plain function, not a coroutine like its siblings, so a wrong `env_id` raises at the call
    // itself and not at the await. The lambda's copy of `make_body` keeps that function alive
    // after module initialisation returns.
    cls.def("Make", "self, env_id",
            [make_body](py::object self, py::object env_id) -> py::object {
                // None passes although the annotation says str; Make(7) raises TypeError before
                // any coroutine exists.
                if (!env_id.is_none() && !py::isinstance<py::str>(env_id))
                    kv::raise(PyExc_TypeError, "argument \"env_id\" must be str or None, not " + kv::type_name(env_id));
                return make_body(self, env_id);
            })
        .abstract()
        .annotate(py::dict("env_id"_a = str_type, "return"_a = py::handle(EnvSpec.at_load())));
    // Each annotate applies to the operation declared just before it. The gateway's unary handlers
    // look operations up by these names, so a rename here must be made there too.
    cls.def_abstract("ObservationSpaceInfo", "self", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = space))
        .def_abstract("ActionSpaceInfo", "self", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = space))
        .def_abstract("ActionSpaceSample", "self", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = any))
        .def_abstract("Reset", "self", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = tuple[py::make_tuple(any, info_type)]))
        .def_abstract("Step", "self, action", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = tuple[py::make_tuple(any, py::handle(SupportsFloat.at_load()), bool_type,
                                                             bool_type, info_type)]))
        .def_abstract("Close", "self", kv::Kind::Coroutine)
        .def_abstract("SetScenario", "self, scenario", kv::Kind::Coroutine)
        .def_abstract("GetScenario", "self", kv::Kind::Coroutine)
        .def_abstract("SetRewardFunc", "self, reward_func", kv::Kind::Coroutine)
        .finish();
    // Only Make needs the mark, being the one operation not declared as a coroutine. It is read
    // from the class's __dict__ to get the stored function itself, which requires the class to be
    // finished first.
    mark_coroutine_function(m.attr("ServerKavrel").attr("__dict__")["Make"]);
}
