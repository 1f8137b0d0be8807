// JSON encoder for records that carry protobuf messages: a message becomes the
// object of protobuf's JSON mapping (camelCase field names, 64-bit integers as
// text, bytes in base64); anything else the base encoder cannot take fails.
#include "kv.hpp"

PYBIND11_MODULE(json_encoder, m) {
    m.doc() = "JSON encoder that renders protobuf messages.";
    py::module_ json = py::module_::import("json");
    m.attr("json") = json;
    m.attr("json_format") = py::module_::import("google.protobuf.json_format");
    m.attr("Message") = py::module_::import("google.protobuf.message").attr("Message");

    kv::Class(m, "JsonEncoder", {json.attr("JSONEncoder")})
        .def("default", "self, o", [](py::object self, py::object o) -> py::object {
            py::module_ mod = py::module_::import("kavrel.utils.json_encoder");
            if (py::isinstance(o, mod.attr("Message"))) return mod.attr("json_format").attr("MessageToDict")(o);
            return mod.attr("json").attr("JSONEncoder").attr("default")(self, o);
        })
        .finish();
}
