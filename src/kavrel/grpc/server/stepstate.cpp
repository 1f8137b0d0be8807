// The simulator side's record of the last transition: the two latest
// observations, the actions paired with them and the latest reward.
#include "../stepnames.hpp"

namespace {

void set(PyObject* self, PyObject* name, PyObject* value) {
    if (PyObject_SetAttr(self, name, value) < 0) throw py::error_already_set();
}

py::object get(PyObject* self, PyObject* name) {
    PyObject* v = PyObject_GetAttr(self, name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object init(PyObject* const* a) {
    for (int i = 0; i < record::size; ++i) set(a[0], step_names().record[i], a[1 + i]);
    return py::none();
}

// Shifts the newer pair into the older one, then stores the new step. Both
// reads come before the writes that would overwrite them. Offered to the
// servicer, which calls it directly on a record of this class.
void update_record(PyObject* self, PyObject* state, PyObject* action, PyObject* reward) {
    PyObject* const* n = step_names().record;
    py::object state_next = get(self, n[record::state_next]);
    set(self, n[record::state], state_next.ptr());
    py::object action_next = get(self, n[record::action_next]);
    set(self, n[record::action], action_next.ptr());
    set(self, n[record::reward], reward);
    set(self, n[record::action_next], action);
    set(self, n[record::state_next], state);
}

py::object update(PyObject* const* a) {
    update_record(a[0], a[1], a[2], a[3]);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(stepstate, m) {
    kv::wire(m);
    kv::Class(m, "State")
        .def_fast<init>("__init__", "self, state=None, action=None, reward=None, action_next=None, state_next=None")
        .def_fast<update>("update", "self, state, action, reward")
        .finish();
    kv::offer(m, "_c_update", &update_record);
}
