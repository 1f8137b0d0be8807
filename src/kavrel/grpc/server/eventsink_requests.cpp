// The step publisher's `requests` path: posts made through `requests.post`
// while the module's `requests` is replaced, and the sink's own post of a list.
#include "eventsink.hpp"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

using namespace pybind11::literals;

namespace eventsink {

namespace {

// The body as a Python bytes object: allocated with the GIL, filled without it.
py::object body_bytes(const std::string& text) {
    PyObject* body = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(text.size()));
    if (!body) throw py::error_already_set();
    char* out = PyBytes_AS_STRING(body);
    kv::without_gil([&] { std::memcpy(out, text.data(), text.size()); });
    return py::reinterpret_steal<py::object>(body);
}

std::string error_text(const py::error_already_set& e) {
    std::string kind = kv::type_name(e.value());
    std::string text = py::str(e.value());
    return text.empty() ? kind : kind + ": " + text;
}

// What a reply of `requests` says of its post, as the C++ client says it:
// empty for a 2xx, else its status and the start of its body.
std::string reply_error(py::handle reply, int* status_out = nullptr) {
    py::object code = reply.attr("status_code");
    long status = PyLong_AsLong(code.ptr());
    if (status == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (status_out) *status_out = status >= 100 && status < 1000 ? static_cast<int>(status) : 0;
    if (status >= 200 && status < 300) return {};
    py::object reason = reply.attr("reason");
    std::string reason_text = reason.is_none() ? std::string() : std::string(py::str(reason));
    py::object content = reply.attr("content");
    std::string head;
    size_t size = 0;
    if (!content.is_none()) {
        py::bytes bytes(content);
        size = static_cast<size_t>(py::len(bytes));
        head = std::string_view(bytes).substr(0, sidecar_http::max_excerpt);
    }
    return sidecar_http::status_error(status, reason_text, head, size);
}

}  // namespace

// A post through `requests` on a thread of its own, so that the batching
// thread waits for it no longer than the post's deadline.
struct RequestsPost {
    std::mutex lock;
    std::condition_variable ended_cv;
    bool ended = false;    // under lock
    std::string error;     // written before `ended`, read after it
    int status = 0;        // ... as is the reply's status
};

namespace {

// One post of a prebuilt body through `requests`; the error text, empty when
// it went through. A post still running from before counts as failing again.
std::string post(Core& core, py::object body, int* status) {
    if (core.requests_post) {
        bool ended;
        {
            std::lock_guard<std::mutex> guard(core.requests_post->lock);
            ended = core.requests_post->ended;
        }
        if (!ended) return "Timeout: the post before, made " + seconds_text(core.post_timeout_s) +
                           " s ago or more, has not ended";
    }
    auto state = std::make_shared<RequestsPost>();
    core.requests_post = state;
    py::dict kwargs("data"_a = body, "headers"_a = py::dict("Content-Type"_a = "application/json"),
                    "timeout"_a = core.post_timeout_s);
    py::object post_fn = requests.get().attr("post");
    py::tuple args = py::make_tuple(core.url);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(core.post_timeout_s));
    kv::start_thread(
        [state, post_fn, args, kwargs] {
            std::string error;
            try {
                error = reply_error(kv::blocking_call(post_fn, args, kwargs), &state->status);
            } catch (py::error_already_set& e) {
                error = error_text(e);
            } catch (const std::exception& e) {  // a reply of an unexpected kind
                error = e.what();
            }
            state->error = std::move(error);
            kv::with_lock(state->lock, [&] { state->ended = true; });
            state->ended_cv.notify_all();
        },
        true, "historian-post");
    bool ended = false;
    kv::without_gil([&] {
        std::unique_lock<std::mutex> guard(state->lock);
        ended = state->ended_cv.wait_until(guard, deadline, [&] { return state->ended; });
    });
    if (!ended) return "Timeout: requests.post did not end within " + seconds_text(core.post_timeout_s) + " s";
    *status = state->status;
    return state->error;
}

// The same on this thread, with no thread of its own: for the last post, made
// while the interpreter exits, within `timeout_s`.
std::string post_here(Core& core, py::object body, double timeout_s, int* status) {
    py::dict kwargs("data"_a = body, "headers"_a = py::dict("Content-Type"_a = "application/json"),
                    "timeout"_a = timeout_s);
    try {
        return reply_error(kv::blocking_call(requests.get().attr("post"), py::make_tuple(core.url), kwargs), status);
    } catch (py::error_already_set& e) {
        kv::pass_if_ended();
        return error_text(e);
    }
}

}  // namespace

// Posts a round's body through `requests` (the C++ client posts in
// write_and_post): on a thread of its own bounded by the post's deadline, or
// `here` within `timeout_s`.
void post_through_requests(Core& core, Round& r, bool here, double timeout_s) {
    kv::without_gil([&] { keep_entry_texts(core, r.taken); });
    py::object body = body_bytes(core.body);
    r.error = here ? post_here(core, body, timeout_s, &r.status) : post(core, body, &r.status);
    kv::without_gil([&] {
        if (r.error.empty()) std::vector<Waiting>().swap(r.taken);
        trim_body(core);
    });
}

void process_batch_items(py::object self, py::object items) {
    Core& core = core_of(self);
    py::dict kwargs("json"_a = items, "timeout"_a = core.post_timeout_s);
    py::object reply = kv::blocking_call(requests.get().attr("post"), py::make_tuple(core.url), kwargs);
    std::string error = reply_error(reply);
    if (error.empty()) return;
    py::object http_error = requests.get().attr("HTTPError");
    kv::raise_with(http_error, http_error(error, "response"_a = reply));
}

}  // namespace eventsink
