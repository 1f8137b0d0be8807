// Names a module binds to values of its own, declared and read like its
// collaborators (tests may replace them): a value made at load, bound by
// kv::wire in declaration order, or one the init builds (a class, a function)
// and hands over once built.
#pragma once

#include "kv.hpp"

namespace own {

class Made : public kv::Collaborator<> {
public:
    // Bound by the init: `Reader.adopt_built(m, cls)` once the class is built.
    explicit Made(const char* attr) : Collaborator<>(attr, nullptr, nullptr) {}
    // Bound by kv::wire to what `make` returns.
    Made(const char* attr, py::object (*make)()) : Collaborator<>(attr, nullptr, nullptr), make_(make) {}

    void bind(py::module_ m) override {
        if (make_) adopt(m, make_());
    }
    void adopt_built(py::module_ m, py::object value) { adopt(m, std::move(value)); }

private:
    py::object (*make_)() = nullptr;
};

}  // namespace own
