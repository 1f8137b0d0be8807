// Environment-spec writer: a gymnasium EnvSpec as a DataType map of its ten
// describing attributes, encoded by the value writer.
#include "kv.hpp"

namespace {

// Collaborators looked up at call time (tests replace them).
kv::OldCollaborator value_writer_attr, env_spec_attr;

}  // namespace

PYBIND11_MODULE(envspecwriter, m) {
    m.attr("SerializerDataType") = py::module_::import("kavrel.utils.valuewriter").attr("SerializerDataType");
    m.attr("EnvSpec") = py::module_::import("gymnasium.envs.registration").attr("EnvSpec");

    kv::Class(m, "SerializerGymEnv")
        .def_static("serialize", "data",
                    [](py::object data) -> py::object {
                        int is_spec = PyObject_IsInstance(data.ptr(), env_spec_attr.get().ptr());
                        if (is_spec < 0) throw py::error_already_set();
                        if (!is_spec) return py::none();
                        static const char* const keys[] = {
                            "id",          "entry_point",         "reward_threshold",        "nondeterministic",
                            "max_episode_steps", "order_enforce", "autoreset", "disable_env_checker",
                            "apply_api_compatibility", "kwargs"};
                        py::dict spec;
                        for (const char* key : keys) spec[key] = data.attr(key);
                        return value_writer_attr.get().attr("serialize")(spec);
                    })
        .finish();
    value_writer_attr = kv::OldCollaborator(m, "SerializerDataType");
    env_spec_attr = kv::OldCollaborator(m, "EnvSpec");
}
