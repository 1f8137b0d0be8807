// Environment-spec reader: the trainer side keeps the decoded map as a plain
// dictionary, so there is nothing to rebuild here.
#include "kv.hpp"

PYBIND11_MODULE(envspecreader, m) {
    kv::wire(m);
    kv::Class(m, "DeserializerGymEnv")
        .def_static("deserialize", "data", [](py::object) { return py::none(); })
        .finish();
}
