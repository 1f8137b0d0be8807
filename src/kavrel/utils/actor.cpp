// Runs any class as a Ray actor and stands in for it locally: reading a name on
// an Actor gives a cached callable that runs the remote method of that name and
// waits for its result. Copies (pickled or deep-copied) reach the same actor.
#include "kv.hpp"

#include "../common.hpp"

#include <string>

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator ray{"ray", "ray", kv::whole};
// Built by calling typing.TypeVar, not imported by name. It serves only the annotations of Actor,
// whose constructor takes Type[T] and whose call is declared to return T.
kv::Own T{"T", [](py::module_) { return py::module_::import("typing").attr("TypeVar")("T"); }};
kv::Collaborator logger{kv::own_logger};
// Filled by built() once the module body has finished the class. Actor's __getattr__ makes its
// proxies through this holder, so that step has to come before the first name is read on an Actor.
kv::Own ActorMethodCallableProxy{"ActorMethodCallableProxy"};

}  // namespace

PYBIND11_MODULE(actor, m) {
    kv::wire(m);
    m.doc() = "Remote-object proxy over Ray actors.";
    py::module_ typing = py::module_::import("typing");
    py::object any = typing.attr("Any");
    py::object object = kv::builtin("object");

    // Pairs an actor handle with one method name. Constructing it contacts no actor; the name is
    // resolved on the handle only when the proxy is called.
    py::object proxy = kv::Class(m, "ActorMethodCallableProxy")
        .def("__init__", "self, actor_handle, method_name",
             [](py::object self, py::object handle, py::object method_name) {
                 self.attr("_actor_handle") = handle;
                 self.attr("_method_name") = method_name;
                 if (!method_name.is_none() && !py::isinstance<py::str>(method_name))
                     kv::raise(PyExc_TypeError, "method_name must be str or None, not " +
                                                    std::string(py::str(py::type::handle_of(method_name).attr("__name__"))));
                 // The handle carries the state hooks of the proxy made last for it.
                 handle.attr("__setstate__") = self.attr("actor_handle_set_state");
                 // Both hooks are bound methods, so the handle refers to this proxy while the
                 // proxy refers to the handle.
                 handle.attr("__getstate__") = self.attr("actor_handle_get_state");
             })
        .annotate(py::dict("actor_handle"_a = "Actor", "method_name"_a = py::type::of(py::str())))
        .def("actor_handle_set_state", "self, state",
             [](py::object self, py::object state) { common::restore_dict_state(self.attr("_actor_handle"), state); })
        .def("actor_handle_get_state", "self",
             [](py::object self) { return common::dict_state(self.attr("_actor_handle")); })
        .def("__getstate__", "self", &common::dict_state)
        .annotate(py::dict("return"_a = object))
        .def("__setstate__", "self, state", &common::restore_dict_state)
        .annotate(py::dict("state"_a = object, "return"_a = py::none()))
        .def("__call__", "self, *args, **kwargs",
             [](py::object self, py::tuple args, py::dict kwargs) {
                 // For a proxy made with "step", calling it with 3 becomes handle.step.remote(3).
                 // That returns a reference at once, and the get below turns it into the value.
                 py::object method = py::getattr(self.attr("_actor_handle"), self.attr("_method_name"));
                 py::object ref = method.attr("remote")(*args, **kwargs);
                 // Blocks until the remote method has finished. An exception raised in that method
                 // comes out here, in the caller.
                 return ray.get().attr("get")(ref);
             })
        .annotate(py::dict("return"_a = any))
        .finish();
    ActorMethodCallableProxy.built(proxy);

    // Python calls __getattr__ only after the ordinary lookup fails, so names the instance already
    // holds, such as args, kwargs or remote_cls, give the local value and never a proxy for a
    // remote method of the same name.
    kv::Class(m, "Actor")
        .def("__init__", "self, cls, *args, **kwargs",
             [](py::object self, py::object cls, py::tuple args, py::dict kwargs) {
                 self.attr("args") = args;
                 self.attr("kwargs") = kwargs;
                 self.attr("_cls") = cls;
                 // Starts empty and gains one entry per name read. __getattr__ refuses every name
                 // until both this dictionary and the handle are set.
                 self.attr("_callable_proxies") = py::dict();
                 py::object remote_cls = ray.get().attr("remote")(cls);
                 self.attr("remote_cls") = remote_cls;
                 // Ray starts the actor in the background and returns the handle without waiting,
                 // so an error inside the remote constructor shows up at a later method call, not
                 // here.
                 self.attr("_actor_handle") = remote_cls.attr("remote")(*args, **kwargs);
             })
        .annotate(py::dict("cls"_a = typing.attr("Type")[T.get()]))
        .def("__call__", "self, *args, **kwargs",
             [](py::object self, py::tuple args, py::dict kwargs) {
                 py::object r = ray.get();
                 py::object created = r.attr("remote")(self.attr("_cls")).attr("remote")(*args, **kwargs);
                 return r.attr("get")(created);
             })
        .annotate(py::dict("return"_a = T.get()))
        .def("__getattr__", "self, name",
             [](py::object self, py::object name) -> py::object {
                 // Read the cache from the instance dictionary: on an object
                 // whose constructor never ran, a normal read would come back
                 // here without end.
                 py::dict state = common::dict_state(self);
                 // AttributeError is what hasattr and getattr with a default take as an absent
                 // attribute. An instance made by __new__ alone, with an empty dictionary, gets it
                 // for "step".
                 if (!state.contains("_callable_proxies") || !state.contains("_actor_handle"))
                     kv::raise_with(PyExc_AttributeError, name);
                 // An existing dict is shared here, not copied, so the entry stored below lands in
                 // the instance's own cache.
                 py::dict proxies = state["_callable_proxies"];
                 // The first read of actor.step makes a proxy and later reads return that same
                 // object. The remote class is not consulted, so a name it lacks still gets a
                 // proxy and fails only when that is called.
                 if (!proxies.contains(name))
                     proxies[name] = ActorMethodCallableProxy.get()(state["_actor_handle"], name);
                 return proxies[name];
             })
        .def("__getstate__", "self", &common::dict_state)
        .annotate(py::dict("return"_a = object))
        .def("__setstate__", "self, state", &common::restore_dict_state)
        .annotate(py::dict("state"_a = object, "return"_a = py::none()))
        .def("__deepcopy__", "self, memo", [](py::object self, py::object) { return self; })
        .finish();
}
