// The kit's toolkit: real Python classes with C++ bodies, C++20 coroutines that
// Python awaits (and that await Python), threads, errors and printing. Every
// module and the precompiled header include this one header; its rooms are in
// kv/ (docs/toolkit.md has the map).
#pragma once

// First: the reference drops at exit reach pybind11's handles only if this
// comes before any pybind11 header (it says so otherwise).
#include "kv/exit.hpp"

#include "kv/errors.hpp"
#include "kv/coro.hpp"
#include "kv/classes.hpp"
#include "kv/wire.hpp"
#include "kv/threads.hpp"

#include <pybind11/eval.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>
