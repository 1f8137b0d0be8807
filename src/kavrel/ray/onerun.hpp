// One train() call as the run that owns the process's hooks: used by the
// agent's train() and by each trainer's own.
#pragma once

#include "kv.hpp"

#include <functional>

namespace onerun {

// Runs `body` with the hooks lent to the kit for its length (`lend`) and
// given back on every way out of it (`give_back`, with the exception on its
// way out, if any): a failed start and a second interrupt included.
inline void run(const kv::Collaborator<>& lend, const kv::Collaborator<>& give_back, const std::function<void()>& body) {
    lend.get()();
    try {
        body();
    } catch (py::error_already_set& e) {
        give_back.get()(e.value());
        throw;
    } catch (...) {
        kv::pass_if_ended();
        give_back.get()(py::none());
        throw;
    }
    give_back.get()(py::none());
}

}  // namespace onerun
