// What the deserializer and the value reader share: `json`, the schema and
// NumPy as module collaborators looked up at call time (tests replace them),
// the schema's DataType as bound at load, and JSON text back to a value.
#pragma once

#include "codec.hpp"

namespace {

kv::Collaborator json{"json", "json", kv::whole};
kv::Collaborator proto{"proto", "kavrel.proto.kavrel.v1", "main_pb2"};
kv::Collaborator np{"np", "numpy", kv::whole};
kv::Part DataType{proto, "DataType"};

py::object deserialize_stringified(PyObject* const* args) {
    return json.get().attr("loads")(codec::get(args[0], codec::names().value));
}

}  // namespace
