// What the step publisher's files share: the module's collaborators (bound in
// eventsink.cpp), one post's round, and the entry points of each file.
#pragma once

#include "kv.hpp"
#include "eventsink_body.hpp"
#include "eventsink_queue.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace eventsink {

// Declared and bound in eventsink.cpp; tests replace them through the module.
extern kv::Collaborator<> time_;
extern kv::Collaborator<> requests;
extern kv::Own sinks;

Core& core_of(py::handle self);

// Calls that may release the GIL go through kv::blocking_call: both threads
// are daemons that the interpreter may end inside such a call at exit.
void log(py::handle self, const std::string& text);
void sleep(py::handle seconds);
std::string seconds_text(double s);

// One post: the entries taken, what writing their body met, and how the post went.
struct Round {
    std::vector<Waiting> taken;
    BodyNotes notes;
    size_t body_size = 0;
    std::string error;   // empty when the post went through
    int status = 0;      // of the reply, 0 when none came whole
};

// The `requests` path (eventsink_requests.cpp): posts a round's body through
// `requests.post`, on a thread of its own bounded by the post's deadline, or
// `here` within `timeout_s`; the sink's own post of a caller's list.
void post_through_requests(Core& core, Round& r, bool here, double timeout_s);
void process_batch_items(py::object self, py::object items);

// The batching loop and the last post (eventsink_loop.cpp); the lines that
// count refusals and entries posted alone or dropped, `when` ("in the last 5
// seconds") since the last of them, and whether any counts wait for them.
void process_batch(py::object self);
void post_waiting();
void log_counts(py::handle self, Core& core, const std::string& when);
bool counts_waiting(Core& core);

}  // namespace eventsink
