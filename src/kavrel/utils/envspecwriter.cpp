// Environment-spec writer: a gymnasium EnvSpec as a DataType map of its ten
// describing attributes, encoded by the value writer.
#include "codec.hpp"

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
                        py::dict spec;
                        for (const char* key : codec::envspec_fields) spec[key] = data.attr(key);
                        return SerializerDataType.get().attr("serialize")(spec);
                    })
        .finish();
}
