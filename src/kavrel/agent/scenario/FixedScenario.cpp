// A scenario variable that holds one value, the same on every sample.
#include "kv.hpp"

PYBIND11_MODULE(FixedScenario, m) {
    kv::wire(m);
    kv::Class(m, "FixedScenario")
        .def("__init__", "self, text", [](py::object self, py::object text) { self.attr("space") = text; })
        .def("sample", "self", [](py::object self) { return self.attr("space"); })
        .def("to_dict", "self",
             [](py::object self) {
                 py::dict d;
                 d["constant"] = self.attr("space");
                 return d;
             })
        .def("from_dict", "self, json_dict",
             [](py::object self, py::object json_dict) {
                 // "constant" is what to_dict writes; "value" is the older spelling.
                 py::str key("constant");
                 if (!json_dict.contains(key) && json_dict.contains("value")) key = py::str("value");
                 self.attr("space") = json_dict[key];
             })
        .def("__eq__", "self, other",
             [](py::object self, py::object other) { return kv::rich_eq(self.attr("space"), other.attr("space")); })
        .finish();
}
