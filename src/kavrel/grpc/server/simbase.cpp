// The contract a user's simulator implements: ten coroutine operations through
// which the servicer drives it. The base class holds no state and does no work.
#include "kv.hpp"

using namespace pybind11::literals;

namespace {

// Marks a plain function that returns a coroutine as a coroutine function for
// asyncio (and for inspect where the interpreter offers the marker).
void mark_coroutine_function(py::handle fn) {
    py::object inspect = py::module_::import("inspect");
    if (py::hasattr(inspect, "markcoroutinefunction")) {
        inspect.attr("markcoroutinefunction")(fn);
        return;
    }
    py::object coroutines = py::module_::import("asyncio.coroutines");
    if (py::hasattr(coroutines, "_is_coroutine")) fn.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
}

}  // namespace

PYBIND11_MODULE(simbase, m) {
    py::object abc = py::module_::import("abc");
    py::object typing = py::module_::import("typing");
    py::object gym = py::module_::import("gymnasium");
    m.attr("abc") = abc;
    for (const char* name : {"Any", "Dict", "SupportsFloat", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("gym") = gym;
    m.attr("EnvSpec") = py::module_::import("gymnasium.envs.registration").attr("EnvSpec");
    m.attr("Space") = py::module_::import("gymnasium.spaces").attr("Space");

    py::object str_type = kv::builtin("str");
    py::object bool_type = kv::builtin("bool");
    py::object Any = typing.attr("Any");
    py::object Dict = typing.attr("Dict");
    py::object Tuple = typing.attr("Tuple");
    py::object info_type = Dict[py::make_tuple(str_type, Any)];

    // The empty body of Make, created after the argument check.
    py::object make_body = kv::make_function("kavrel.grpc.server.simbase", "ServerKavrel.Make", "self, env_id",
                                             kv::Kind::Coroutine, py::none());

    kv::Class cls(m, "ServerKavrel", {abc.attr("ABC")});
    cls.def("Make", "self, env_id",
            [make_body](py::object self, py::object env_id) -> py::object {
                if (!env_id.is_none() && !py::isinstance<py::str>(env_id))
                    kv::raise(PyExc_TypeError, "argument \"env_id\" must be str or None, not " + kv::type_name(env_id));
                return make_body(self, env_id);
            })
        .abstract()
        .annotate(py::dict("env_id"_a = str_type, "return"_a = m.attr("EnvSpec")));
    cls.def_abstract("ObservationSpaceInfo", "self", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = gym.attr("Space")))
        .def_abstract("ActionSpaceInfo", "self", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = gym.attr("Space")))
        .def_abstract("ActionSpaceSample", "self", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = Any))
        .def_abstract("Reset", "self", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = Tuple[py::make_tuple(Any, info_type)]))
        .def_abstract("Step", "self, action", kv::Kind::Coroutine)
        .annotate(py::dict("return"_a = Tuple[py::make_tuple(Any, typing.attr("SupportsFloat"), bool_type,
                                                             bool_type, info_type)]))
        .def_abstract("Close", "self", kv::Kind::Coroutine)
        .def_abstract("SetScenario", "self, scenario", kv::Kind::Coroutine)
        .def_abstract("GetScenario", "self", kv::Kind::Coroutine)
        .def_abstract("SetRewardFunc", "self, reward_func", kv::Kind::Coroutine)
        .finish();
    mark_coroutine_function(m.attr("ServerKavrel").attr("__dict__")["Make"]);
}
