// Space reader: the wire's space messages back to gymnasium spaces. Members
// reach each other through the module's `DeserializerGymSpace` and the schema
// and gymnasium through `proto`, `gym_space` and `np`, looked up per call.
#include "spacecodec.hpp"

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Own DeserializerGymSpace{"DeserializerGymSpace"};

// Goes through the class attribute, not a direct C++ call, so a replaced class or method also
// takes effect for nested members. The argument is the `Space` wrapper; a bare message such as
// SpaceBox belongs in `deserialize`.
py::object unwrap(py::handle space) { return DeserializerGymSpace.get().attr("unwrap_space")(space); }

// Picks the decoder by message type. A wrapped tuple holding a box runs deserialize(Space),
// unwrap_space, deserialize(SpaceTuple), deserialize_space_tuple, then unwrap_space and
// deserialize(SpaceBox) for the member. A wrapper passed in at the top therefore enters here
// twice, while a nested member adds one entry.
py::object deserialize(py::object data) {
    // Declared before the dispatch so that it is still alive while the members are decoded and
    // their calls count on top of this one.
    codec::Depth depth(space_level, "[Deserializer]");
    py::object schema = proto.get(), cls = DeserializerGymSpace.get();
    if (py::isinstance(data, schema.attr("Space"))) return cls.attr("unwrap_space")(data);
    // Message class to decoder method, both looked up by name at call time. A new kind needs a row
    // here and its field name in `unwrap_space`. SpaceConstant and Scenario have no row and end in
    // the ValueError below.
    static const std::pair<const char*, const char*> kinds[] = {
        {"SpaceBox", "deserialize_space_box"},
        {"SpaceDict", "deserialize_space_dict"},
        {"SpaceDiscrete", "deserialize_space_discrete"},
        {"SpaceGraph", "deserialize_space_graph"},
        {"SpaceMultiBinary", "deserialize_space_multi_binary"},
        {"SpaceMultiDiscrete", "deserialize_space_multi_discrete"},
        {"SpaceSequence", "deserialize_space_sequence"},
        {"SpaceText", "deserialize_space_text"},
        {"SpaceTuple", "deserialize_space_tuple"},
    };
    for (const auto& [kind, decoder] : kinds)
        if (py::isinstance(data, schema.attr(kind))) return cls.attr(decoder)(data);
    kv::raise(PyExc_ValueError, "[Deserializer] Unsupported type: " + kv::type_text(data));
}

}  // namespace

// The schema and gymnasium fetched here serve the annotations. The method bodies look both up
// again when they run, so a later replacement still reaches them.
PYBIND11_MODULE(spacereader, m) {
    kv::wire(m);
    py::object schema = proto.get(), gym = gym_space.get();
    py::object cls = kv::Class(m, "DeserializerGymSpace")
        .def_static("unwrap_space", "space",
                    [](py::object space) -> py::object {
                        // Field names of the `Space` message, tested in this order; the first one
                        // set is decoded. HasField tells a set but empty message from an unset
                        // one, so a tuple space without members is still recognised as a tuple.
                        static const char* const members[] = {"box",            "dict",     "discrete",
                                                              "graph",          "multi_binary", "multi_discrete",
                                                              "sequence",       "text",     "tuple"};
                        for (const char* member : members)
                            if (space.attr("HasField")(member).cast<bool>())
                                return DeserializerGymSpace.get().attr("deserialize")(space.attr(member));
                        kv::raise(PyExc_ValueError, "Unsupported space type: " + kv::type_text(space));
                    })
        .def_static("deserialize", "data", &deserialize)
        .def_static("deserialize_space_box", "msg",
                    [](py::object msg) {
                        py::object numpy = np.get();
                        // An empty shape is what the writer makes of a Box of shape (): one
                        // value in each bound, read back as shape () so the space round-trips.
                        py::tuple shape = py::tuple(msg.attr("shape"));
                        // Both bounds are given float32 explicitly, which is also the dtype
                        // gymnasium's Box takes when none is passed, as here. A Box of another
                        // dtype comes back as float32.
                        py::object f32 = numpy.attr("float32");
                        py::object low = numpy.attr("array")(msg.attr("low").attr("values"), "dtype"_a = f32);
                        py::object high = numpy.attr("array")(msg.attr("high").attr("values"), "dtype"_a = f32);
                        // The bounds arrive flat in row-major order and reshape puts them back the
                        // same way: with shape (2, 3), value 4 of 0 to 5 lands at [1][1]. A number
                        // of values that does not fit the shape makes reshape raise.
                        return gym_space.get().attr("Box")(low.attr("reshape")(shape), high.attr("reshape")(shape),
                                                           shape);
                    })
        .annotate(py::dict("msg"_a = schema.attr("SpaceBox"), "return"_a = gym.attr("Box")))
        .def_static("deserialize_space_discrete", "discrete",
                    [](py::object discrete) {
                        py::object n = discrete.attr("n");
                        py::object start = discrete.attr("start");
                        return gym_space.get().attr("Discrete")(n, "start"_a = start);
                    })
        .def_static("deserialize_space_tuple", "msg",
                    [](py::object msg) {
                        py::list res;
                        // Members keep their wire order, because a sample of a Tuple space is
                        // matched to its members by position.
                        for (py::handle space : msg.attr("spaces")) res.append(unwrap(space));
                        return gym_space.get().attr("Tuple")("spaces"_a = res);
                    })
        .annotate(py::dict("msg"_a = schema.attr("SpaceTuple"), "return"_a = gym.attr("Tuple")))
        .def_static("deserialize_space_dict", "msg",
                    [](py::object msg) {
                        py::dict dict_spaces;
                        // A protobuf map promises no iteration order. Handing gymnasium a plain
                        // dict makes it sort comparable keys itself, so the order of the resulting
                        // space does not depend on the map.
                        for (py::handle item : msg.attr("spaces").attr("items")())
                            dict_spaces[item[py::int_(0)]] = unwrap(item[py::int_(1)]);
                        return gym_space.get().attr("Dict")(dict_spaces);
                    })
        .def_static("deserialize_space_sequence", "seq",
                    [](py::object seq) {
                        return gym_space.get().attr("Sequence")(unwrap(seq.attr("space")),
                                                                "stack"_a = seq.attr("stack"));
                    })
        .def_static("deserialize_space_graph", "graph",
                    [](py::object graph) {
                        // The field has to be tested first: reading an unset message field gives
                        // an empty `Space`, which `unwrap_space` would refuse instead of yielding
                        // None. The node space has no such test, so a graph without one is an
                        // error.
                        py::object edge_space = graph.attr("HasField")("edge_space").cast<bool>()
                                                    ? unwrap(graph.attr("edge_space"))
                                                    : py::object(py::none());
                        return gym_space.get().attr("Graph")("node_space"_a = unwrap(graph.attr("node_space")),
                                                             "edge_space"_a = edge_space);
                    })
        .def_static("deserialize_space_multi_binary", "multi_binary",
                    [](py::object multi_binary) {
                        // One dimension not marked as a shape was a plain count.
                        py::list n(multi_binary.attr("n"));
                        // n = [4] without the mark gives MultiBinary(4), and with the mark
                        // MultiBinary([4]), whose samples have shape (4,) either way but whose `n`
                        // differs. Two or more dimensions, such as [2, 3], are passed as a list
                        // whatever the mark says.
                        bool count = n.size() == 1 && !multi_binary.attr("shaped").cast<bool>();
                        return gym_space.get().attr("MultiBinary")(count ? py::object(n[0]) : py::object(n));
                    })
        .def_static("deserialize_space_multi_discrete", "multi_discrete",
                    [](py::object multi_discrete) {
                        return gym_space.get().attr("MultiDiscrete")(multi_discrete.attr("nvec"));
                    })
        .def_static("deserialize_space_text", "text",
                    [](py::object text) {
                        // The charset goes in as a string, not a set, because gymnasium takes the
                        // order of its character list from what it is given.
                        return gym_space.get().attr("Text")(text.attr("max_length"),
                                                            "min_length"_a = text.attr("min_length"),
                                                            "charset"_a = text.attr("charset"));
                    })
        .finish();
    // Comes after finish, since the methods above reach one another through this object and need
    // the completed class.
    DeserializerGymSpace.built(cls);
}
