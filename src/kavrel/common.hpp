// Small pieces that modules all over the kit share.
#pragma once

#include "kv.hpp"

#include <cstddef>

namespace common {

// The tags of a log line about one thing (a simulator, an environment, a skill).
inline py::list tags_of(py::handle tag) {
    py::list tags;
    tags.append(tag);
    return tags;
}

// Pickling by the instance dictionary: the state is `__dict__` itself, and a
// restored instance takes the pickled entries over its own.
inline py::dict dict_state(py::object self) { return self.attr("__dict__"); }
inline void restore_dict_state(py::object self, py::object state) { self.attr("__dict__").attr("update")(state); }

// Defines __getstate__ and __setstate__ as above.
inline kv::Class& pickle_by_dict(kv::Class& c) {
    return c.def("__getstate__", "self", &dict_state).def("__setstate__", "self, state", &restore_dict_state);
}

// A curriculum judges a scenario on at most this many of its latest episodes:
// the same window RLlib smooths its episode statistics over by default
// (hist_stats rarely holds more).
inline constexpr std::size_t episode_window = 100;

}  // namespace common
