// Space writer: gymnasium spaces, plain constants and scenario objects to the
// wire's space messages. Members reach each other through the module's
// `SerializerGymSpace` and the schema and gymnasium through `proto`,
// `gym_space` and `np`, all looked up when a call runs.
#include "spacecodec.hpp"

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator SerializerDataType{"SerializerDataType", "kavrel.utils.valuewriter", "SerializerDataType"};
kv::Own SerializerGymSpace{"SerializerGymSpace"};

// A member space encoded and put into a `Space`.
py::object member_space(py::handle space) {
    // Encoders return either a bare message or a ready `Space`, and `wrap_in_space` accepts both,
    // so callers get a `Space` in either case. A member that `serialize` answers with None is
    // refused there with a ValueError.
    py::object cls = SerializerGymSpace.get();
    return cls.attr("wrap_in_space")(cls.attr("serialize")(space));
}

// Wraps a bare message in a new `Space`. Protobuf does not allow assigning to a message field, so
// the content is copied; the copy also marks the field as set when the message is empty, which is
// what the reader's HasField test looks for.
py::object space_with(const char* member, py::handle msg) {
    py::object space = proto.get().attr("Space")();
    space.attr(member).attr("CopyFrom")(msg);
    return space;
}

// The bound as float32 values in row-major order; magnitudes beyond float32
// become infinities, without NumPy's overflow warning.
py::list float32_values(py::handle bound) {
    py::object numpy = np.get();
    // A float64 bound of 1e300 becomes inf in float32, and NumPy would warn about the overflow.
    // The error state is NumPy's own context manager, entered and left by hand because C++ has no
    // with statement. Entering stays outside the try: if it fails there is nothing to leave.
    py::object state = numpy.attr("errstate")("over"_a = "ignore");
    state.attr("__enter__")();
    py::object flat;
    try {
        // ravel flattens by rows, so [[1, 2], [3, 4]] gives 1, 2, 3, 4, and a bound of shape ()
        // gives one value. The reader's reshape relies on this order.
        flat = numpy.attr("asarray")(bound, "dtype"_a = numpy.attr("float32")).attr("ravel")();
    } catch (...) {
        kv::pass_if_ended();
        // Restores the caller's NumPy error settings before the exception travels on; without it
        // the overflow setting would stay changed after a failed conversion.
        state.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    state.attr("__exit__")(py::none(), py::none(), py::none());
    // Turns the array into plain Python floats for the repeated field. They already carry float32
    // rounding.
    return flat.attr("tolist")();
}

// Puts a bare space message under the matching field of a `Space`. Something that is already a
// `Space` comes back as the same object, not a copy, so wrapping twice is harmless. None and a
// Scenario message match neither test and are refused.
py::object wrap_in_space(py::object space) {
    py::object schema = proto.get();
    // Message class to field name in `Space`. A new kind needs a row here as well as in
    // `serialize`, or its bare message would be refused when it is a member of another space.
    static const std::pair<const char*, const char*> kinds[] = {
        {"SpaceBox", "box"},
        {"SpaceDict", "dict"},
        {"SpaceDiscrete", "discrete"},
        {"SpaceGraph", "graph"},
        {"SpaceMultiBinary", "multi_binary"},
        {"SpaceMultiDiscrete", "multi_discrete"},
        {"SpaceSequence", "sequence"},
        {"SpaceText", "text"},
        {"SpaceTuple", "tuple"},
        {"SpaceConstant", "constant"},
    };
    for (const auto& [cls, member] : kinds)
        if (py::isinstance(space, schema.attr(cls))) return space_with(member, space);
    if (py::isinstance(space, schema.attr("Space"))) return space;
    // The value itself is printed because the exception names just its type.
    kv::print(space);
    kv::raise(PyExc_ValueError, "Unsupported action space type: " + kv::type_text(space));
}

// The result takes one of three forms. Box, Discrete, Dict, Tuple and scenarios give a bare
// message; the other spaces and constants give a `Space`; an unsupported value gives None. Code
// that needs a `Space` must pass the result through `wrap_in_space`, as `member_space` does.
py::object serialize(py::object data) {
    // Counts nested calls on this thread: a Tuple holding a Box is level 1 for the tuple and level
    // 2 for the box. Wrapping adds no level.
    codec::Depth depth(space_level, "[Serializer]");
    py::object g = gym_space.get(), numpy = np.get(), cls = SerializerGymSpace.get();
    // Tested with isinstance, so a subclass is encoded as its gymnasium base. These tests come
    // before the one on the class text, so a Dict subclass with "Scenario" in its name is still
    // written as a Dict.
    static const std::pair<const char*, const char*> kinds[] = {
        {"Box", "serialize_space_box"},
        {"Discrete", "serialize_space_discrete"},
        {"MultiBinary", "serialize_space_multi_binary"},
        {"MultiDiscrete", "serialize_space_multi_discrete"},
        {"Text", "serialize_space_text"},
        {"Dict", "serialize_space_dict"},
        {"Tuple", "serialize_space_tuple"},
        {"Sequence", "serialize_space_sequence"},
        {"Graph", "serialize_space_graph"},
    };
    for (const auto& [kind, encoder] : kinds)
        if (py::isinstance(data, g.attr(kind))) return cls.attr(encoder)(data);
    // Plain constants. The checks accept subclasses, so a bool passes as an int. NumPy's integers
    // do not derive from Python's int and are named separately; np.float32 is not among the types
    // listed and falls through.
    PyObject* p = data.ptr();
    if (PyLong_Check(p) || PyUnicode_Check(p) || PyFloat_Check(p) ||
        py::isinstance(data, numpy.attr("int32")) || py::isinstance(data, numpy.attr("int64")) ||
        py::isinstance(data, numpy.attr("float64")))
        return cls.attr("serialize_space_constant")(data);
    // Scenario objects are recognised by the text of their class, so their module need not be
    // imported here. The object must then have a `state` mapping.
    if (kv::type_text(data).find("Scenario") != std::string::npos)
        return cls.attr("serialize_scenario_dict")(data);
    // Refusal is left to the caller: `wrap_in_space` raises for a member, and the serializer
    // module turns None into its own ValueError.
    return py::none();
}

// Encodes the node space, the optional edge space and, where present, the node descriptions. The
// two spaces go back through `serialize`, so a graph inside a graph is handled by the same path.
py::object serialize_space_graph(py::object graph) {
    py::object msg = proto.get().attr("SpaceGraph")();
    msg.attr("node_space").attr("CopyFrom")(member_space(graph.attr("node_space")));
    py::object edge_space = graph.attr("edge_space");
    // With no edge space the field stays unset, and the reader turns that back into None.
    if (!edge_space.is_none()) msg.attr("edge_space").attr("CopyFrom")(member_space(edge_space));
    // Named node descriptions, for graph spaces that carry them.
    py::object nodes = py::getattr(graph, "nodes", py::none());
    // gymnasium's own Graph has no `nodes`, hence the lookup with a default of None.
    if (!nodes.is_none()) {
        py::object space_cls = gym_space.get().attr("Space");
        for (py::handle node : nodes) {
            // A node is a mapping that must hold "name", "input_spaces", "output_spaces" and
            // "kwargs"; a missing key raises. The input and output spaces are handed to the
            // message as they stand, without passing through `serialize`, so they must already be
            // in a form its fields accept.
            py::object node_msg =
                proto.get().attr("GraphNode")("name"_a = node[py::str("name")],
                                                   "input_spaces"_a = node[py::str("input_spaces")],
                                                   "output_spaces"_a = node[py::str("output_spaces")]);
            for (py::handle item : node[py::str("kwargs")].attr("items")()) {
                py::object key = item[py::int_(0)];
                py::object value = item[py::int_(1)];
                // Keyword arguments are split over two maps: a space is encoded in full, anything
                // else travels as its text. The number 3 becomes "3" and None becomes "None", so
                // the original type is not kept.
                if (py::isinstance(value, space_cls))
                    node_msg.attr("space_kwargs")[key].attr("CopyFrom")(member_space(value));
                else
                    node_msg.attr("kwargs")[key] = py::str(value);
            }
            // Appending to a repeated message field stores a copy, so the node has to be complete
            // by now; later changes to node_msg would not reach the graph.
            msg.attr("nodes").attr("append")(node_msg);
        }
    }
    return space_with("graph", msg);
}

}  // namespace

// The schema and gymnasium fetched at load serve the annotations; the method bodies fetch their
// own when called.
PYBIND11_MODULE(spacewriter, m) {
    kv::wire(m);
    py::object schema = proto.get(), gym = gym_space.get();
    py::object cls = kv::Class(m, "SerializerGymSpace")
        .def_static("wrap_in_space", "space", &wrap_in_space)
        .def_static("serialize", "data", &serialize)
        .def_static("serialize_space_generic", "msg, shape",
                    [](py::object msg, py::object space) {
                        // Nothing reads the seed; it only records that the space had
                        // its own generator, which is left as it was.
                        if (!space.attr("_np_random").is_none()) msg.attr("seed") = 0;
                        // The message is changed in place, so the encoders below ignore this
                        // result. The test reads `_np_random` because gymnasium's `np_random`
                        // property would create a generator on first use.
                        return msg;
                    })
        .def("serialize_space_box", "box",
             [](py::object box) {
                 py::object msg = proto.get().attr("SpaceBox")();
                 SerializerGymSpace.get().attr("serialize_space_generic")(msg, box);
                 // Repeated fields cannot be assigned, so the values are added to the empty field
                 // of the new message. A Box of shape (2, 3) sends six lows and six highs.
                 msg.attr("low").attr("values").attr("extend")(float32_values(box.attr("low")));
                 msg.attr("high").attr("values").attr("extend")(float32_values(box.attr("high")));
                 // Shape () adds nothing and leaves the field empty, which the reader takes as
                 // shape (). None is a different case and is sent as (1, 1).
                 py::object shape = box.attr("shape");
                 if (shape.is_none())
                     msg.attr("shape").attr("extend")(py::make_tuple(1, 1));
                 else
                     msg.attr("shape").attr("extend")(shape);
                 return msg;
             })
        .annotate(py::dict("box"_a = gym.attr("Box"), "return"_a = schema.attr("SpaceBox")))
        .def("serialize_space_discrete", "discrete",
             [](py::object discrete) {
                 py::object msg = proto.get().attr("SpaceDiscrete")();
                 SerializerGymSpace.get().attr("serialize_space_generic")(msg, discrete);
                 // Both numbers are needed: Discrete(3, start=-1) holds -1, 0 and 1, while n alone
                 // would be read as 0, 1 and 2.
                 msg.attr("n") = discrete.attr("n");
                 msg.attr("start") = discrete.attr("start");
                 return msg;
             })
        .annotate(py::dict("discrete"_a = gym.attr("Discrete"), "return"_a = schema.attr("SpaceDiscrete")))
        .def("serialize_space_tuple", "tuple",
             [](py::object tuple) {
                 py::object msg = proto.get().attr("SpaceTuple")();
                 SerializerGymSpace.get().attr("serialize_space_generic")(msg, tuple);
                 py::object spaces = msg.attr("spaces");
                 // Members are appended in the order of the space, which the reader keeps. One
                 // member that cannot be encoded makes the whole tuple fail instead of being left
                 // out, since a gap would shift the positions of those after it.
                 for (py::handle member : tuple.attr("spaces")) spaces.attr("append")(member_space(member));
                 return msg;
             })
        .annotate(py::dict("tuple"_a = gym.attr("Tuple"), "return"_a = schema.attr("SpaceTuple")))
        .def("serialize_space_dict", "dict",
             [](py::object dict) {
                 py::object msg = proto.get().attr("SpaceDict")();
                 py::object spaces = msg.attr("spaces");
                 for (py::handle item : dict.attr("spaces").attr("items")()) {
                     py::object key = item[py::int_(0)];
                     py::object encoded = SerializerGymSpace.get().attr("serialize")(item[py::int_(1)]);
                     // Indexing a protobuf map of messages creates the missing entry. Such a map
                     // refuses direct assignment, so the entry is filled by copying.
                     py::object entry = spaces[key];
                     entry.attr("CopyFrom")(SerializerGymSpace.get().attr("wrap_in_space")(encoded));
                 }
                 return msg;
             })
        .def("serialize_scenario_dict", "dict",
             [](py::object scenario) {
                 py::object schema = proto.get();
                 py::object msg = schema.attr("Scenario")();
                 py::object spaces = msg.attr("spaces");
                 // `state` maps names to entries, and of an entry just its `space` is written.
                 // That may also be a plain constant, since it goes through `serialize`.
                 for (py::handle item : scenario.attr("state").attr("items")()) {
                     py::object name = item[py::int_(0)];
                     py::object entry = item[py::int_(1)];
                     py::object encoded = SerializerGymSpace.get().attr("serialize")(entry.attr("space"));
                     // Encoders that already return a `Space` skip the wrapping. An entry that
                     // `serialize` answers with None goes into `wrap_in_space` and raises there.
                     if (!py::isinstance(encoded, schema.attr("Space")))
                         encoded = SerializerGymSpace.get().attr("wrap_in_space")(encoded);
                     spaces[name].attr("CopyFrom")(encoded);
                 }
                 // Returned bare, because `Space` is given no field for a scenario in the table of
                 // `wrap_in_space`.
                 return msg;
             })
        .def("serialize_space_multi_binary", "multi_binary",
             [](py::object multi_binary) {
                 // `n` is a count or a tuple of dimensions; a count travels as one dimension.
                 py::object msg = proto.get().attr("SpaceMultiBinary")();
                 // MultiBinary(4) and MultiBinary((4,)) both send n = [4]; the `shaped` mark, set
                 // for the tuple alone, lets the reader tell them apart.
                 py::object n = multi_binary.attr("n");
                 if (PyLong_Check(n.ptr())) {
                     msg.attr("n").attr("append")(n);
                 } else {
                     msg.attr("n").attr("extend")(n);
                     msg.attr("shaped") = true;
                 }
                 return space_with("multi_binary", msg);
             })
        .def("serialize_space_multi_discrete", "multi_discrete",
             [](py::object multi_discrete) {
                 // An nvec of [[2, 3], [4, 5]] has shape (2, 2) and is refused before a message is
                 // built, since sending it as a flat row would lose the shape.
                 py::object nvec = multi_discrete.attr("nvec");
                 // The wire's nvec is one row of counts.
                 if (py::len(nvec.attr("shape")) != 1)
                     kv::raise(PyExc_ValueError, "[Serializer] Unsupported space: a MultiDiscrete with nvec of shape " +
                                                     std::string(py::str(nvec.attr("shape"))) +
                                                     " (the wire carries a one-dimensional nvec)");
                 py::object msg = proto.get().attr("SpaceMultiDiscrete")();
                 msg.attr("nvec").attr("extend")(nvec);
                 return space_with("multi_discrete", msg);
             })
        .def("serialize_space_text", "text",
             [](py::object text) {
                 // The characters in the space's own order, so that indices and
                 // samples match on the other side.
                 py::object msg = proto.get().attr("SpaceText")();
                 msg.attr("max_length") = text.attr("max_length");
                 msg.attr("min_length") = text.attr("min_length");
                 // Taken from the character list because the space's character set is a frozenset,
                 // whose order cannot be relied on. With the list b, c, a the string is "bca" and
                 // index 0 stays b.
                 msg.attr("charset") = py::str("").attr("join")(text.attr("character_list"));
                 // Not an attribute of gymnasium's own Text, so it may be absent; then, or when it
                 // is None, the field stays unset.
                 py::object vocab = py::getattr(text, "vocab_path", py::none());
                 if (!vocab.is_none()) msg.attr("vocab_path") = vocab;
                 return space_with("text", msg);
             })
        .def("serialize_space_sequence", "sequence",
             [](py::object sequence) {
                 py::object msg = proto.get().attr("SpaceSequence")();
                 // The feature space is a full member space, so a sequence may hold a Dict or
                 // another Sequence.
                 msg.attr("space").attr("CopyFrom")(member_space(sequence.attr("feature_space")));
                 msg.attr("stack") = sequence.attr("stack");
                 // Optional in the same way as the text space's vocabulary path: absent or None
                 // leaves the field unset.
                 py::object max_length = py::getattr(sequence, "max_length", py::none());
                 if (!max_length.is_none()) msg.attr("max_length") = max_length;
                 return space_with("sequence", msg);
             })
        .def("serialize_space_graph", "graph", &serialize_space_graph)
        .def("serialize_space_constant", "constant",
             [](py::object constant) {
                 py::object schema = proto.get();
                 // The constant is encoded by the value writer and not as a space, then placed in
                 // a SpaceConstant so that it can stand wherever a member space is expected.
                 py::object value = SerializerDataType.get().attr("serialize")(constant);
                 py::object msg = schema.attr("SpaceConstant")("constant"_a = value);
                 return space_with("constant", msg);
             })
        .finish();
    // Has to follow finish: `member_space`, `serialize` and the encoders find one another through
    // this object at call time.
    SerializerGymSpace.built(cls);
}
