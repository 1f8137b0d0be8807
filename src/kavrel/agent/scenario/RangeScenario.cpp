// A scenario variable whose value is drawn uniformly between two bounds, plus
// zero-mean normal noise from NumPy's global generator.
#include "kv.hpp"

using namespace pybind11::literals;

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator np{"np", "numpy", kv::whole};
kv::Collaborator spaces{"spaces", "gymnasium.spaces", kv::whole};

// The host's conversion to a C double: numbers and objects with __float__ or
// __index__ pass, texts and None raise TypeError.
py::float_ to_real(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}

py::object make_box(const py::float_& low, const py::float_& high) {
    return spaces.get().attr("Box")("low"_a = low, "high"_a = high, "dtype"_a = np.get().attr("float32"));
}

}  // namespace

PYBIND11_MODULE(RangeScenario, m) {
    kv::wire(m);

    kv::Class(m, "RangeScenario")
        .def("__init__", "self, low: float, high: float, noise=0.0",
             [](py::object self, py::object low, py::object high, py::object noise) {
                 py::float_ lo = to_real(low), hi = to_real(high);
                 self.attr("space") = make_box(lo, hi);
                 self.attr("low") = lo;
                 self.attr("high") = hi;
                 self.attr("noise") = noise;
             })
        .def("sample", "self",
             [](py::object self) {
                 // The noise draw comes first, so a refused noise makes no box draw.
                 py::object noise = np.get().attr("random").attr("normal")(0, self.attr("noise"));
                 py::object box = self.attr("space").attr("sample")();
                 return box + noise;
             })
        .def("to_dict", "self",
             [](py::object self) {
                 py::dict d;
                 d["low"] = self.attr("low");
                 d["high"] = self.attr("high");
                 d["noise"] = self.attr("noise");
                 d["shape"] = 1;
                 return d;
             })
        .def("from_dict", "self, json_dict",
             [](py::object self, py::object json_dict) {
                 // Reads the to_dict form back; everything is read and the box
                 // built before the entry changes.
                 py::float_ lo = to_real(json_dict[py::str("low")]);
                 py::float_ hi = to_real(json_dict[py::str("high")]);
                 py::object noise = json_dict.contains("noise") ? py::object(json_dict[py::str("noise")])
                                                                : py::object(self.attr("noise"));
                 py::object box = make_box(lo, hi);
                 self.attr("space") = box;
                 self.attr("low") = lo;
                 self.attr("high") = hi;
                 self.attr("noise") = noise;
             })
        .def("__eq__", "self, other",
             [](py::object self, py::object other) {
                 // high is compared only when the lows are equal.
                 py::object first = kv::rich_eq(self.attr("low"), other.attr("low"));
                 if (!kv::truth(first)) return first;
                 return kv::rich_eq(self.attr("high"), other.attr("high"));
             })
        .finish();
}
