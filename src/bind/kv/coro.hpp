// The coroutine bridge: C++20 coroutines that Python awaits (kv::Task), async
// generators it iterates (kv::AsyncGen), and awaiting Python from them
// (co_await, kv::anext). A module uses those four names; the rest is the
// bridge's own.
#pragma once

#include "kv/exit.hpp"

#include <pybind11/pybind11.h>

#include <coroutine>
#include <type_traits>
#include <utility>

namespace py = pybind11;

namespace kv {

struct PromiseBase;

// A new reference to any value: Python objects as they are, C++ values cast.
template <class T>
PyObject* new_ref(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_base_of_v<py::object, D>) {
        return D(std::forward<T>(v)).release().ptr();
    } else if constexpr (std::is_base_of_v<py::handle, D>) {
        return py::reinterpret_borrow<py::object>(v).release().ptr();
    } else {
        return py::cast(std::forward<T>(v)).release().ptr();
    }
}

// Awaiting a Python awaitable from C++: delegates send/throw like `yield from`.
struct Awaiter {
    PromiseBase* promise;
    PyObject* iter;  // owned until handed to the promise
    bool end_is_null = false;  // StopAsyncIteration resumes with a null object
    bool await_ready() const noexcept { return iter == nullptr; }
    void await_suspend(std::coroutine_handle<>) noexcept;
    py::object await_resume();
};

// Where an async generator stops at `co_yield`: an exception thrown into the
// generator there (athrow) is raised from the co_yield.
struct YieldPoint {
    PromiseBase* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const;
};

class Task;
struct NextItem;

struct PromiseBase {
    PyObject* awaiting = nullptr;   // iterator being delegated to
    PyObject* received = nullptr;   // what the delegated await returned
    PyObject* recv_type = nullptr;  // ... or raised
    PyObject* recv_value = nullptr;
    PyObject* recv_tb = nullptr;
    PyObject* value = nullptr;      // co_return / co_yield value
    PyObject* err_type = nullptr;   // exception that ended the body
    PyObject* err_value = nullptr;
    PyObject* err_tb = nullptr;
    bool yielded = false;

    PromiseBase() = default;
    PromiseBase(const PromiseBase&) = delete;
    ~PromiseBase();

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept;

    Awaiter await_transform(py::handle awaitable);
    Awaiter await_transform(Task&& task);
    Awaiter await_transform(NextItem&& next);
};

// Return type of a C++ coroutine that Python awaits: `co_await` Python
// awaitables (py::object), `co_return` a value (py::none() for nothing).
// Take Python arguments by value so the frame owns them.
class Task {
public:
    struct promise_type : PromiseBase {
        promise_type() = default;
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        template <class T>
        void return_value(T&& v) {
            value = new_ref(std::forward<T>(v));
        }
    };
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }
    // Hands the frame to a new Python awaitable object.
    py::object to_python() &&;

private:
    std::coroutine_handle<promise_type> h_;
};

// Return type of a C++ async generator: `co_yield` values, `co_await`
// Python awaitables, end with `co_return;`. Python iterates it with `async for`.
class AsyncGen {
public:
    struct promise_type : PromiseBase {
        promise_type() = default;
        AsyncGen get_return_object() {
            return AsyncGen(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        template <class T>
        YieldPoint yield_value(T&& v) {
            value = new_ref(std::forward<T>(v));
            yielded = true;
            return YieldPoint{this};
        }
        void return_void() noexcept {}
    };
    explicit AsyncGen(std::coroutine_handle<promise_type> h) : h_(h) {}
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    AsyncGen& operator=(AsyncGen&&) = delete;
    ~AsyncGen() {
        if (h_) h_.destroy();
    }
    py::object to_python() &&;

private:
    std::coroutine_handle<promise_type> h_;
};

// `co_await kv::await(obj)` reads better at call sites than a bare co_await.
inline py::object await(py::object obj) { return obj; }

// `co_await kv::anext(it)`: the next item of a Python async iterator, or a
// null object once it is exhausted (no exception on the normal end).
struct NextItem {
    py::object awaitable;
};
NextItem anext(py::handle async_iterator);


}  // namespace kv


namespace pybind11::detail {
template <>
struct type_caster<kv::Task> {
    PYBIND11_TYPE_CASTER(kv::Task, const_name("Coroutine"));
    type_caster() : value(std::coroutine_handle<kv::Task::promise_type>{}) {}
    bool load(handle, bool) { return false; }
    static handle cast(kv::Task&& t, return_value_policy, handle) {
        return std::move(t).to_python().release();
    }
};
template <>
struct type_caster<kv::AsyncGen> {
    PYBIND11_TYPE_CASTER(kv::AsyncGen, const_name("AsyncGenerator"));
    type_caster() : value(std::coroutine_handle<kv::AsyncGen::promise_type>{}) {}
    bool load(handle, bool) { return false; }
    static handle cast(kv::AsyncGen&& t, return_value_policy, handle) {
        return std::move(t).to_python().release();
    }
};
}  // namespace pybind11::detail
