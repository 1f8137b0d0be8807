// A module attribute whose value the module makes at load (a fresh object, a
// class of its own), declared and read like a collaborator; set() replaces it.
#pragma once

#include "kv.hpp"

namespace {

class Made : public kv::Collaborator<> {
public:
    Made(const char* attr, py::object (*make)(py::module_)) : Collaborator<>(attr, nullptr, nullptr), make_(make) {}
    void bind(py::module_ m) override {
        adopt(m, make_(m));
        module_ = m.inc_ref().ptr();  // kept for good, like the module's own
    }
    void set(py::handle value) const {
        if (PyObject_SetAttr(module_, name(), value.ptr()) < 0) throw py::error_already_set();
    }

private:
    py::object (*make_)(py::module_);
    PyObject* module_ = nullptr;
};

}  // namespace
