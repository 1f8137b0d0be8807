// The user's agent: a graph of remote skill nodes, its training order and
// validation, and the training run that trains skill after skill.
#include "kv.hpp"

#include "../ray/onerun.hpp"

#include <string>
#include <vector>

namespace {

// Collaborators looked up at call time (tests replace them).
kv::Collaborator nx{"nx", "networkx", kv::whole};
kv::Collaborator Skill{"Skill", "kavrel.agent.skill.skill", "Skill"};
kv::Collaborator Actor{"Actor", "kavrel.utils.actor", "Actor"};
kv::Collaborator logger_util{"logger_util", "kavrel.utils.logger", kv::whole};
kv::Collaborator FixedOrderSelectorSkill{"FixedOrderSelectorSkill", "kavrel.agent.skill.fixedselector",
                                         "FixedOrderSelectorSkill"};
kv::Collaborator VariableOrderSelectorSkill{"VariableOrderSelectorSkill", "kavrel.agent.skill.freeselector",
                                            "VariableOrderSelectorSkill"};
kv::Collaborator SkillTrainer{"SkillTrainer", "kavrel.ray.coach", "SkillTrainer"};
kv::Collaborator SelectorSkillTrainer{"SelectorSkillTrainer", "kavrel.ray.selectorcoach", "SelectorSkillTrainer"};
kv::Collaborator warn_unknown_settings{"warn_unknown_settings", "kavrel.ray.envhub", "warn_unknown_settings"};
kv::Collaborator strategy_class{"strategy_class", "kavrel.ray.simregistry", "strategy_class"};
// This and give_back are not called here: train hands both handles to onerun::run.
kv::Collaborator lend{"lend", "kavrel.ray.ending", "lend"};
kv::Collaborator give_back{"give_back", "kavrel.ray.ending", "give_back"};
kv::Collaborator logger{kv::own_logger};

// The logger is looked up at each call, so a replacement set on the module takes effect at once.
void log(const std::string& message) { logger.get().attr("log")(message); }

// Membership is by identity, not by equality or id: a user's skill object with the same id as a
// placed node does not count as placed.
bool contains(const py::list& batches, py::handle node) {
    for (py::handle batch : batches)
        for (py::handle placed : batch)
            if (placed.is(node)) return true;
    return false;
}

// Goes through str, so ids need not be strings. Where cycle_text orders ids it compares this text,
// which puts "10" before "9".
std::string id_text(py::handle node) { return py::str(node.attr("get_id")()); }

// The graph node standing for `skill`: the node itself, or the first node
// whose id equals the skill's.
py::object resolve_node(py::object graph, py::object skill) {
    // A skill passed to add_skill is not itself a node, because the graph holds the Actor built
    // from it; such an object falls through to the search by id.
    if (graph.attr("has_node")(skill).cast<bool>()) return skill;
    py::object wanted = skill.attr("get_id")();
    for (py::handle node : graph.attr("nodes")) {
        // Ids are compared with Python's ==. add_skill and add_skillswitch refuse an id already in
        // use, so nodes added through them give at most one match.
        if (node.attr("get_id")().equal(wanted)) return py::reinterpret_borrow<py::object>(node);
    }
    kv::raise(PyExc_Exception, "Could not find skill `" + std::string(py::str(wanted)) + "`");
}

// " Skills in a cycle: a -> b -> a", or nothing when the graph has no cycle.
std::string cycle_text(py::object graph) {
    // simple_cycles yields lazily; the list makes the cycles countable and lets the empty case
    // return early.
    py::list cycles(nx.get().attr("simple_cycles")(graph));
    if (py::len(cycles) == 0) return "";
    std::string text = " Skills in a cycle:";
    std::string sep = " ";
    for (py::handle cycle : cycles) {
        py::list found(py::reinterpret_borrow<py::object>(cycle));
        // Told from the skill with the first id, whatever node the search began at.
        size_t first = 0, n = py::len(found);
        // Strict comparison keeps the earliest position when two texts are equal.
        for (size_t i = 1; i < n; ++i)
            if (id_text(found[i]) < id_text(found[first])) first = i;
        py::list nodes;
        // Rotates the cycle without changing its direction: for b, c, a the smallest id is at
        // first = 2, so positions 2, 0, 1 give a, b, c, and the text closes as "a -> b -> c -> a".
        for (size_t i = 0; i < n; ++i) nodes.append(found[(first + i) % n]);
        text += sep;
        for (py::handle node : nodes) text += id_text(node) + " -> ";
        text += id_text(nodes[0]);
        sep = "; ";
    }
    return text;
}

// "a, b, c" of the nodes' ids.
std::string id_list(py::handle nodes) {
    std::string text;
    for (py::handle node : nodes) text += (text.empty() ? "" : ", ") + id_text(node);
    return text;
}

// "Skill a is" / "Skills a, b are".
std::string skills_are(const py::list& nodes) {
    // Only a count of one takes the singular. Callers pass a list that is not empty, since no
    // nodes would read as a plural without names.
    return (py::len(nodes) == 1 ? "Skill " + id_list(nodes) + " is" : "Skills " + id_list(nodes) + " are");
}

// The four rules of validation, each over the whole graph; an empty text for
// a rule that holds, else the rule's failure in words.
std::vector<std::string> graph_rules(py::object self) {
    // networkx raises on a graph without nodes when asked about connectivity, so for an empty
    // agent that error leaves this function before any rule is judged.
    py::object graph = self.attr("graph");
    // Each rule owns a fixed slot: 0 connected, 1 number of children, 2 single root, 3 training
    // order. A failure does not stop the later rules, so train can report them together.
    std::vector<std::string> failed(4);
    if (!nx.get().attr("is_weakly_connected")(graph).cast<bool>()) {
        // The largest part is "the graph"; every other part is named.
        py::list parts(nx.get().attr("weakly_connected_components")(graph));
        size_t largest = 0;
        // On a tie the first part stays the largest. With parts of 2, 3 and 3 nodes, the second is
        // taken as the graph and the other five nodes are named.
        for (size_t i = 1; i < py::len(parts); ++i)
            if (py::len(parts[i]) > py::len(parts[largest])) largest = i;
        py::list apart;
        // Walking the graph's nodes instead of the parts, which are sets, names the skills in the
        // order they were added.
        for (py::handle node : graph.attr("nodes"))
            if (!parts[largest].attr("__contains__")(node).cast<bool>()) apart.append(node);
        failed[0] = skills_are(apart) + " not connected to the rest of the graph (join them with add_edge or "
                                        "add_skillswitch).";
    }
    py::list nodes(graph.attr("nodes"));
    std::string single;
    for (py::handle node : nodes) {
        py::list children(graph.attr("successors")(node));
        // A leaf, with no children, passes; exactly one child breaks the rule.
        if (py::len(children) == 1)
            single += (single.empty() ? "" : "; ") + id_text(node) + " has only " + id_text(children[0]);
    }
    if (!single.empty()) failed[1] = "A parent skill needs two or more children: " + single + ".";
    py::list with_parent, roots;
    for (py::handle node : nodes) {
        // predecessors returns an iterator without a length, hence the list around it.
        if (py::len(py::list(graph.attr("predecessors")(node))) > 0)
            with_parent.append(node.attr("get_id")());
        else
            roots.append(node);
    }
    // Holds exactly when there is one root: of three nodes, one root leaves 2 with a parent and 2
    // + 1 = 3. With two roots the sum is 2, with none it is 4, and both fail. One root never gets
    // here, so the plural "Skills" below fits.
    if (py::len(with_parent) + 1 != py::len(nodes)) {
        failed[2] = py::len(roots) == 0 ? std::string("Every skill has a parent")
                                        : "Skills " + id_list(roots) + " have no parent";
        failed[2] += ": the graph needs exactly one root skill.";
    }
    // Reads the stored order without computing it, so the answer depends on when
    // generate_training_order last ran. Nodes that are not trainable need no place.
    py::list order = self.attr("skill_training_order");
    py::list unplaced;
    for (py::handle node : nodes)
        if (node.attr("is_trainable")().cast<bool>() && !contains(order, node)) unplaced.append(node);
    if (py::len(unplaced) > 0) {
        // Trainable skills in a cycle wait for each other and can never be placed, so a cycle is
        // reported ahead of the advice to generate the order.
        std::string cycles = cycle_text(graph);
        // substr(1) drops the leading space of cycle_text; train puts its own space before each
        // rule.
        failed[3] = !cycles.empty() ? cycles.substr(1) + "."
                                    : skills_are(unplaced) + " not in the training order (call "
                                                             "generate_training_order after adding skills).";
    }
    return failed;
}

// The launch strategy named in the "env" section ("local" when unnamed) is
// one the registry knows: refused here, not when the first trainer starts it.
void refuse_unknown_strategy(py::object config) {
    // The constructor has already refused anything but a dict or None, so from there only None
    // leaves here. An "env" that is not a dict also goes unchecked.
    if (!PyDict_Check(config.ptr())) return;
    py::dict agent = config;
    if (!agent.contains("env") || !PyDict_Check(py::object(agent["env"]).ptr())) return;
    py::dict env = agent["env"];
    // The result is dropped; the call is made only so that it can raise.
    if (env.contains("strategy")) strategy_class.get()(env["strategy"]);
}

// Every skill to be trained needs a curriculum: checked before any trainer starts.
void refuse_skills_without_scenarios(py::list order) {
    // Walks the training order, not the graph, so a skill that is not trained may have no
    // scenarios.
    for (py::handle batch : order)
        for (py::handle node : batch)
            if (py::len(node.attr("to_dict")()[py::str("scenario")]) == 0)
                kv::raise(PyExc_Exception, "Skill `" + id_text(node) +
                                               "` has no scenarios: add at least one with add_scenario before "
                                               "adding the skill to the agent");
}

// A node id names one skill of the graph.
void refuse_taken_id(py::object self, py::object id) {
    // Callers run this before they build the node, so a refused id leaves the graph unchanged.
    for (py::handle node : self.attr("graph").attr("nodes"))
        if (node.attr("get_id")().equal(id))
            kv::raise(PyExc_ValueError, "The agent already has a skill with the id " + std::string(py::repr(id)) +
                                            ": every skill of the graph needs its own id");
}

// Passes on the scenarios the skill has at this moment; ones added to the user's object later do
// not reach the node through here.
void add_scenarios(py::object node, py::object skill) {
    for (py::handle scenario : skill.attr("scenarios")) node.attr("add_scenario")(scenario);
}

void add_skillswitch(py::object self, py::object parent, py::object children, py::object fixed_order,
                     py::object repeat) {
    refuse_taken_id(self, parent.attr("get_id")());
    // Decided by Python truth, so any truthy value selects the fixed order, not just True.
    py::object cls = py::bool_(fixed_order) ? FixedOrderSelectorSkill.get() : VariableOrderSelectorSkill.get();
    py::object node = Actor.get()(cls, parent, children, repeat);
    add_scenarios(node, parent);
    py::object graph = self.attr("graph");
    graph.attr("add_node")(node);
    for (py::handle child : children) {
        bool found = false;
        // Walks a copy of the nodes, because add_edge changes the graph inside the loop.
        for (py::handle other : py::list(graph.attr("nodes"))) {
            py::object other_id = other.attr("get_id")();
            // Children are matched by id, so the user's own skill objects work as well as graph
            // nodes.
            if (other_id.equal(child.attr("get_id")())) {
                graph.attr("add_edge")(node, other);
                found = true;
            }
        }
        if (!found) {
            kv::raise(PyExc_Exception, "Couldn't find child skill `" +
                                           std::string(py::str(child.attr("get_id")())) +
                                           "`, did you make sure to add it with agent.add_skill?");
        }
    }
}

void train_skills(py::object self, py::object train_iters) {
    py::object graph = self.attr("graph");
    // From here on networkx refuses new nodes and edges on this graph, and nothing in this code
    // lifts that: skills and edges must be added before train.
    nx.get().attr("freeze")(graph);
    kv::print("Start training!");
    // The order first, so that validation sees this run's order;
    // an invalid graph trains nothing.
    self.attr("generate_training_order")();
    // Called through the Python attribute, so a subclass's override decides. The rules are worked
    // out again below because this call returns only a bool; if an override refuses while all four
    // hold, the message carries no reason.
    if (!self.attr("validate_graph")().cast<bool>()) {
        std::string why;
        for (const std::string& rule : graph_rules(self))
            if (!rule.empty()) why += " " + rule;
        kv::raise(PyExc_Exception, "Invalid graph declaration!" + why);
    }
    // Needs the order just validated: only then is each trainable skill known to be in it.
    refuse_skills_without_scenarios(self.attr("skill_training_order"));
    py::object config = self.attr("config");
    // Declared outside the loops, so the previous trainer stays referenced until the next one has
    // been constructed, and the last one until the function returns.
    py::object trainer;
    for (py::handle batch : self.attr("skill_training_order")) {
        for (py::handle node : batch) {
            kv::print("Training skill: ", node.attr("get_id")());
            // A node with anything below it chooses among skills and gets the selector trainer; a
            // leaf gets the plain one.
            if (py::len(nx.get().attr("descendants")(graph, node)) > 0) {
                log("Training selector skill!");
                trainer = SelectorSkillTrainer.get()(node, config);
            } else {
                trainer = SkillTrainer.get()(node, config);
            }
            // Skills train one after another, also within a batch. An exception here ends the run
            // and leaves the later skills untrained.
            trainer.attr("train")(train_iters);
        }
    }
    kv::print("Training done!");
}

// One run: the process's hooks are lent to the kit for the whole call, its
// trainers' runs inside it, and given back on every way out of it.
void train(py::object self, py::object train_iters) {
    // The lambda captures by reference, so it must not be kept beyond this call.
    onerun::run(lend, give_back, [&] { train_skills(self, train_iters); });
}

// Builds the order in layers from the bottom up: each pass places the trainable skills whose
// trainable descendants were all placed by earlier passes.
void generate_training_order(py::object self) {
    py::list order;
    // The attribute and the local name share one list, so later appends show on self. Each call
    // starts from an empty list and discards the former order.
    self.attr("skill_training_order") = order;
    py::object graph = self.attr("graph");
    py::list nodes(graph.attr("nodes"));
    size_t n = py::len(nodes);
    // A pass that does not return places at least one node, so n passes are enough.
    for (size_t pass = 0; pass < n; ++pass) {
        py::list batch;
        for (py::handle node : nodes) {
            if (contains(order, node)) continue;
            if (!node.attr("is_trainable")().cast<bool>()) continue;
            bool waiting = false;
            // Looks at every node reachable below, not just direct children: with r -> s -> t and
            // s not trainable, r still waits for t, giving the batches [t] and [r].
            for (py::handle below : nx.get().attr("descendants")(graph, node)) {
                if (below.attr("is_trainable")().cast<bool>() && !contains(order, below)) waiting = true;
            }
            if (!waiting) batch.append(node);
        }
        // Either all trainable skills are placed or the rest block each other in or above a cycle.
        // The rest are left out without an error here; graph_rules reports them.
        if (py::len(batch) == 0) return;
        // Appended only after the whole scan: done earlier, a parent could join the same batch as
        // the child it must follow.
        order.append(batch);
        std::string message = "skill training order: ";
        for (py::handle placed_batch : order) {
            for (py::handle placed : placed_batch) message += id_text(placed) + " ";
            message += "|||";
        }
        // Logs the whole order so far after each pass, for example "skill training order: a b |||c
        // |||".
        log(message);
    }
}

bool validate_graph(py::object self) {
    // Gives only a yes or no; train asks graph_rules again for the words.
    for (const std::string& rule : graph_rules(self))
        if (!rule.empty()) return false;
    return true;
}

}  // namespace

PYBIND11_MODULE(agent, m) {
    kv::wire(m);

    kv::Class(m, "Agent")
        .def("__init__", "self, config",
             [](py::object self, py::object config) {
                 // Compares the exact type, so a subclass of dict is refused too, while None is
                 // accepted.
                 if (!config.is_none() && py::type::handle_of(config).ptr() != reinterpret_cast<PyObject*>(&PyDict_Type)) {
                     kv::raise(PyExc_TypeError, "config must be of type dict, not " +
                                                    std::string(py::str(py::type::handle_of(config).attr("__name__"))));
                 }
                 // Runs before any attribute is set, so a refused strategy leaves the agent
                 // without a config or a graph.
                 refuse_unknown_strategy(config);
                 self.attr("config") = config;
                 warn_unknown_settings.get()(config);
                 // Edges run from parent to child; descendants and successors elsewhere rely on
                 // that direction.
                 self.attr("graph") = nx.get().attr("DiGraph")();
                 self.attr("skill_training_order") = py::list();
             })
        .def("add_skill", "self, skill",
             [](py::object self, py::object skill) {
                 py::object id = skill.attr("get_id")();
                 refuse_taken_id(self, id);
                 py::object reward_func = skill.attr("get_reward_func")();
                 py::object trainable = skill.attr("is_trainable")();
                 // The graph gets a new Actor carrying the id, reward function and trainable flag,
                 // not the user's object, which is why later lookups go by id.
                 py::object node = Actor.get()(Skill.get(), id, reward_func, trainable);
                 add_scenarios(node, skill);
                 self.attr("graph").attr("add_node")(node);
             })
        // Accepts graph nodes or the user's own skill objects, which stand
        // for the node with the same id.
        .def("add_edge", "self, parent_skill, child_skill",
             [](py::object self, py::object parent, py::object child) {
                 py::object graph = self.attr("graph");
                 // Both ends are resolved before the edge is added, because networkx's add_edge
                 // creates missing nodes and would turn an unknown skill into a new one.
                 py::object parent_node = resolve_node(graph, parent);
                 py::object child_node = resolve_node(graph, child);
                 graph.attr("add_edge")(parent_node, child_node);
             })
        .def("add_skillswitch", "self, parent_skill, children_skills, fixed_order=False, repeat=False",
             &add_skillswitch)
        .def("train", "self, train_iters=1000", &train)
        .def("generate_training_order", "self", &generate_training_order)
        .def("validate_graph", "self", &validate_graph)
        .def("demo_skill", "self, skill",
             [](py::object self, py::object skill) {
                 for (py::handle node : self.attr("graph").attr("nodes")) {
                     if (node.attr("get_id")().equal(skill.attr("get_id")())) return;
                 }
                 kv::raise(PyExc_Exception,
                           "Could not find skill `" + std::string(py::str(skill.attr("get_id")())) + "`");
             })
        .finish();
}
