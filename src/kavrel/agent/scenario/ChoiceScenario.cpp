// A scenario variable whose value is one of n options, drawn as an integer
// from 0 to n - 1 by a gymnasium Discrete space.
#include "kv.hpp"

namespace {

// Looked up at call time (tests replace it).
kv::Collaborator spaces{"spaces", "gymnasium.spaces", kv::whole};

py::object make_discrete(py::handle options) { return spaces.get().attr("Discrete")(options); }

}  // namespace

PYBIND11_MODULE(ChoiceScenario, m) {
    kv::wire(m);

    kv::Class(m, "ChoiceScenario")
        .def("__init__", "self, options: int",
             [](py::object self, py::object options) {
                 self.attr("options") = options;
                 self.attr("space") = make_discrete(self.attr("options"));
             })
        .def("sample", "self", [](py::object self) { return self.attr("space").attr("sample")(); })
        .def("to_dict", "self",
             [](py::object self) {
                 py::dict d;
                 d["options"] = self.attr("options");
                 return d;
             })
        .def("from_dict", "self, json_dict",
             [](py::object self, py::object json_dict) {
                 // A count the space refuses leaves the entry as it was.
                 py::object options = json_dict[py::str("options")];
                 py::object space = make_discrete(options);
                 self.attr("options") = options;
                 self.attr("space") = space;
             })
        .def("__eq__", "self, other",
             [](py::object self, py::object other) {
                 py::object first = kv::rich_eq(self.attr("options"), other.attr("options"));
                 if (!kv::truth(first)) return first;
                 return kv::rich_eq(self.attr("space").attr("n"), other.attr("space").attr("n"));
             })
        .finish();
}
