// Environment-spec writer: a gymnasium EnvSpec as a DataType map of its ten
// describing attributes, encoded by the value writer.
#include "kv.hpp"

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator SerializerDataType{"SerializerDataType", "kavrel.utils.valuewriter", "SerializerDataType"};
kv::Collaborator EnvSpec{"EnvSpec", "gymnasium.envs.registration", "EnvSpec"};

}  // namespace

PYBIND11_MODULE(envspecwriter, m) {
    kv::wire(m);

    kv::Class(m, "SerializerGymEnv")
        .def_static("serialize", "data",
                    [](py::object data) -> py::object {
                        int is_spec = PyObject_IsInstance(data.ptr(), EnvSpec.get().ptr());
                        if (is_spec < 0) throw py::error_already_set();
                        if (!is_spec) return py::none();
                        static const char* const keys[] = {
                            "id",          "entry_point",         "reward_threshold",        "nondeterministic",
                            "max_episode_steps", "order_enforce", "autoreset", "disable_env_checker",
                            "apply_api_compatibility", "kwargs"};
                        py::dict spec;
                        for (const char* key : keys) spec[key] = data.attr(key);
                        return SerializerDataType.get().attr("serialize")(spec);
                    })
        .finish();
}
