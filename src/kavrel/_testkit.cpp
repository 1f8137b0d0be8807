// Classes and coroutines built with the toolkit, for the toolkit's own tests
// and benchmarks.
#include "kv.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

using namespace pybind11::literals;

namespace {

// One declaration of each kind, bound by kv::wire in this order; the tests
// replace them and ask original().
kv::Collaborator pb{"pb", "kavrel.proto.kavrel.v1", "main_pb2"};
kv::Collaborator json{"json", "json", kv::whole};
kv::Collaborator dumps{"dumps", "json", "dumps"};
kv::Collaborator JSONEncoder{"JSONEncoder", "json", "JSONEncoder"};
kv::Collaborator<py::object(PyObject*)> Deserializer{"Deserializer", "kavrel.utils.deserializer", "Deserializer",
                                                     "_c_deserialize"};
kv::Collaborator logger{kv::own_logger};
kv::Setting LIMIT{"LIMIT", 3};
kv::Own nested{"nested"};
kv::Part JSONDecoder{json, "decoder.JSONDecoder"};
kv::Method encode{JSONEncoder, "encode"};
kv::Method incr{"incr"};
kv::Method absent{"absent"};  // bound by bind_absent to a class without it

std::atomic<int> frames_destroyed{0};

struct FrameGuard {
    ~FrameGuard() { ++frames_destroyed; }
};

kv::AsyncGen resilient(py::object awaitables, py::object exc_type) {
    FrameGuard guard;
    for (py::handle h : awaitables) {
        py::object aw = py::reinterpret_borrow<py::object>(h);
        py::object item;
        try {
            item = co_await aw;
        } catch (py::error_already_set& e) {
            if (!e.matches(exc_type)) throw;
            item = py::str("recovered");
        }
        bool caught = false;
        try {
            co_yield item;
        } catch (py::error_already_set& e) {
            if (!e.matches(exc_type)) throw;
            caught = true;
        }
        if (caught) co_yield py::str("caught");
    }
}

}  // namespace

PYBIND11_MODULE(_testkit, m) {
    kv::wire(m);
    // What the init finds bound before its own code runs.
    py::list wired;
    for (auto item : py::dict(m.attr("__dict__")))
        if (!py::str(item.first).attr("startswith")("__").cast<bool>()) wired.append(item.first);

    py::object abc = py::module_::import("abc");

    // An abstract contract of coroutine operations.
    kv::Class(m, "Contract", {abc.attr("ABC")})
        .def_abstract("Make", "self, env_id: str", kv::Kind::Coroutine)
        .def_abstract("Reset", "self", kv::Kind::Coroutine)
        .def_abstract("Stream", "self, items", kv::Kind::AsyncGen)
        .finish();

    // A servicer: coroutine unary handlers and an async-generator stream.
    kv::Class(m, "EchoServicer", {py::module_::import("kavrel.proto.kavrel.v1.main_pb2_grpc").attr("KavrelServicer")})
        .def("__init__", "self", [](py::object self) { self.attr("calls") = py::list(); })
        .def_async("Make", "self, req, _",
                   [](py::object self, py::object req, py::object) -> kv::Task {
                       self.attr("calls").attr("append")("Make");
                       py::object spec = pb.get().attr("DataType")("string"_a = req.attr("envId"));
                       co_return pb.get().attr("MakeResponse")("spec"_a = spec);
                   })
        .def_async("Close", "self, req, _",
                   [](py::object, py::object, py::object) -> kv::Task {
                       kv::raise(PyExc_ValueError, "closing is refused");
                       co_return py::none();
                   })
        .def_agen("Step", "self, request_iterator, context",
                  [](py::object self, py::object requests, py::object) -> kv::AsyncGen {
                      int n = 0;
                      while (py::object req = co_await kv::anext(requests)) {
                          ++n;
                          self.attr("calls").attr("append")("Step");
                          co_yield pb.get().attr("StepResponse")("observation"_a = req.attr("action"),
                                                             "reward"_a = static_cast<double>(n));
                      }
                  })
        .finish();

    // A plain class with keyword-only parameters, varargs, a property and a
    // static and a class method.
    py::object counter = kv::Class(m, "Counter")
        .def("__init__", "self, start=0, *, step=1",
             [](py::object self, py::object start, py::object step) {
                 self.attr("value") = start;
                 self.attr("step") = step;
             })
        .def("incr", "self, times=1",
             [](py::object self, int times) {
                 for (int i = 0; i < times; ++i) self.attr("value") = self.attr("value") + self.attr("step");
                 return self.attr("value");
             })
        .def("collect", "self, *args, **kwargs",
             [](py::object, py::tuple args, py::dict kwargs) { return py::make_tuple(args, kwargs); })
        .prop("doubled", [](py::object self) { return py::object(self.attr("value")) * py::int_(2); })
        .def_static("twice", "x", [](py::object x) { return x * py::int_(2); })
        .def_classmethod("make", "cls, start", [](py::object cls, py::object start) { return cls(start); })
        .def("__getattr__", "self, name", [](py::object, py::object name) -> py::object {
            kv::raise_attribute_key_error(name);
        })
        .attr("kind", py::str("counter"))
        .finish();
    incr.bind_class(counter);

    // Coroutine functions exercising the bridge.
    kv::def_async(m, "add", "a, b", [](py::object a, py::object b) -> kv::Task {
        py::object x = co_await a;
        py::object y = co_await b;
        co_return x + y;
    });
    kv::def_async(m, "passthrough", "aw", [](py::object aw) -> kv::Task {
        FrameGuard guard;
        co_return co_await aw;
    });
    kv::def_async(m, "recover", "aw, exc_type", [](py::object aw, py::object exc_type) -> kv::Task {
        try {
            co_return co_await aw;
        } catch (py::error_already_set& e) {
            if (!e.matches(exc_type)) throw;
        }
        co_return py::str("recovered");
    });
    nested.built(kv::def_async(m, "nested", "depth", [](int depth) -> kv::Task {
        if (depth == 0) co_return py::int_(0);
        py::object inner = nested.get()(depth - 1);
        co_return co_await inner + py::int_(1);
    }));
    kv::def_async(m, "immediate", "x", [](py::object x) -> kv::Task { co_return x; });
    kv::def_async(m, "raise_value_error", "text", [](std::string text) -> kv::Task {
        kv::raise(PyExc_ValueError, text);
        co_return py::none();
    });
    m.def("frames_destroyed", [] { return frames_destroyed.load(); });

    // Bodies that handle an error from what they await, then go on: return,
    // await again, or yield. Each error of `exc_type` counts as "recovered".
    kv::def_async(m, "recover_then_await", "aw, exc_type, then",
                  [](py::object aw, py::object exc_type, py::object then) -> kv::Task {
                      FrameGuard guard;
                      bool failed = false;
                      try {
                          co_await aw;
                      } catch (py::error_already_set& e) {
                          if (!e.matches(exc_type)) throw;
                          failed = true;
                      }
                      py::object after = co_await then;
                      co_return py::make_tuple(failed, after);
                  });
    // An async generator over awaitables: yields each one's result, or
    // "recovered" for an error of `exc_type`; an error of `exc_type` thrown in
    // at a yield (athrow) is answered with one more yield of "caught".
    m.def("resilient", &resilient);

    // A C++ error thrown while the GIL is released.
    kv::def(m, "fail_without_gil", "message", [](std::string message) {
        kv::without_gil([&] { throw std::runtime_error(message); });
    });

    // Threads with C++ bodies.
    kv::def(m, "start_ticker", "daemon, ticks, interval", [](bool daemon, int ticks, double interval) {
        return kv::start_thread(
            [ticks, interval] {
                for (int i = 0; ticks < 0 || i < ticks; ++i) {
                    kv::print("tick", i, "flush"_a = true);
                    kv::sleep(interval);
                }
            },
            daemon, "ticker");
    });

    // Whether this thread holds the GIL as the exit guard sees it: holding it,
    // then with it released.
    kv::def(m, "gil_held", "", [] {
        bool holding = kv::refs::held();
        bool released = true;
        kv::without_gil([&] { released = kv::refs::held(); });
        return py::make_tuple(holding, released);
    });

    // The wiring, seen from C++.
    m.attr("_wired_at_init") = wired;
    kv::def(m, "originals", "", [] {
        py::dict out;
        out["pb"] = pb.original();
        out["json"] = json.original();
        out["dumps"] = dumps.original();
        out["JSONEncoder"] = JSONEncoder.original();
        out["Deserializer"] = Deserializer.original();
        out["logger"] = logger.original();
        out["LIMIT"] = LIMIT.original();
        out["nested"] = nested.original();
        return out;
    });
    kv::def(m, "limit", "", [] { return LIMIT.get(); });
    kv::def(m, "decoder_part", "", [] { return py::reinterpret_borrow<py::object>(JSONDecoder.ptr()); });
    kv::def(m, "method_original", "name, obj", [](std::string name, py::object obj) {
        return (name == "incr" ? incr : encode).original(obj.ptr());
    });
    kv::def(m, "deserialize_fast", "msg", [](py::object msg) { return Deserializer.fast()(msg.ptr()); });
    // A declaration of each kind made once kv::wire has run, read unbound
    // (each joins the table: the next wire would bind it).
    kv::def(m, "read_unbound", "kind", [](std::string kind) -> py::object {
        if (kind == "collaborator") return (new kv::Collaborator{"late", "json", kv::whole})->get();
        if (kind == "own") return py::bool_((new kv::Own{"late_own"})->original());
        return py::reinterpret_borrow<py::object>((new kv::Part{json, "late_part"})->ptr());
    });
    kv::def(m, "bind_absent", "cls", [](py::object cls) { absent.bind_class(cls); });
}
