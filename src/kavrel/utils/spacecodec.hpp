// What the space writer and reader share: the schema, gymnasium's spaces and
// NumPy as module collaborators looked up at call time (tests replace them),
// and the count of nesting levels.
#pragma once

#include "codec.hpp"

namespace {

// Nesting levels of the space being handled on this thread: members reach
// the entry again through the class, once per level.
thread_local int space_level = 0;

kv::Collaborator proto{"proto", "kavrel.proto.kavrel.v1", "main_pb2"};
kv::Collaborator gym_space{"gym_space", "gymnasium", "spaces"};
kv::Collaborator np{"np", "numpy", kv::whole};

}  // namespace
