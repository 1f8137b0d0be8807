// The pod strategy: one Kubernetes pod per simulator, created through the
// API server of the cluster in which the registry runs.
#include "kv.hpp"

#include "strategy.hpp"

#include <string>
#include <vector>

using namespace pybind11::literals;

namespace {

// Ends in a slash because the default paths are made by plain joining: with "token" added it
// becomes the token file's full path.
const char* const service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount/";
// The manifest, the status match in exit_report and both log requests have to agree on this name,
// since a pod may hold other containers, such as a sidecar.
const char* const sim_container = "simulator";
// Sent as tail_lines, so the API server cuts the log and a long one is never fetched whole.
constexpr int exit_log_lines = 20;

// Collaborators looked up at call time (tests replace them).
kv::Collaborator client{"client", "kubernetes.client", kv::whole};
kv::Collaborator config{"config", "kubernetes.config", kv::whole};
kv::Collaborator threading{"threading", "threading", kv::whole};
kv::Collaborator logger{kv::own_logger};
kv::Collaborator SimStrategy{"SimStrategy", "kavrel.ray.simlauncher", "SimStrategy"};

// The launch settings this strategy reads, offered to the environment manager
// (which warns of any other).
const std::vector<std::string> launch_settings = {
    "image",           "kube_ns_sims",    "kube_registry_secret", "kube_node_selector",   "kube_toleration",
    "kube_token_file", "kube_ca_file",    "kube_namespace_file",  "kube_start_max_polls", "kube_start_poll_s"};

// Appends one by one because py::list(x) on a dict would iterate it and give its keys, where a
// manifest needs the dict itself as an item.
py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const py::object& item : items) out.append(item);
    return out;
}

// A launch setting, or its default when the key is absent or None.
py::object setting(py::handle config, const char* key, py::object fallback) {
    // `config` is the parameter here, the launch mapping, and hides the collaborator of that name.
    // Only None falls back: a poll pause of 0 stays 0, and an empty list of tolerations stays
    // empty.
    py::object value = config.attr("get")(key);
    return value.is_none() ? fallback : value;
}

// Name and namespace are read back from the manifest, so that reading, deleting and log requests
// address the very pod that start() created from it.
py::object pod_name(py::handle self) { return self.attr("kube_pod_manifest")["metadata"]["name"]; }
py::object pod_namespace(py::handle self) { return self.attr("kube_pod_manifest")["metadata"]["namespace"]; }

// A new request on each call, with nothing cached. API errors pass through as Python exceptions,
// which exit_report tells apart by status.
py::object read_pod(py::handle self) {
    return self.attr("kube_api").attr("read_namespaced_pod")("name"_a = pod_name(self),
                                                             "namespace"_a = pod_namespace(self));
}

// A function and not a constant: each manifest gets a dict of its own, so changing one cannot
// alter the next.
py::dict default_node_selector() { return py::dict("agentpool"_a = "simulators"); }

py::dict default_toleration() {
    return py::dict("key"_a = "kubernetes.azure.com/scalesetpriority", "operator"_a = "Equal", "value"_a = "spot",
                    "effect"_a = "NoSchedule");
}

// Used for both requests and limits, so the container is held to what is reserved for it: half a
// CPU core and 256 MiB. A call for each keeps the two dicts separate.
py::dict resource_amounts() { return py::dict("cpu"_a = "500m", "memory"_a = "256Mi"); }

// Kubernetes accepts only strings as values of environment variables, so numbers have to be turned
// into text before they come here.
py::dict env_var(const char* name, py::object value) { return py::dict("name"_a = name, "value"_a = value); }

// Builds a fresh manifest: nothing in it is shared with the inputs or with
// another manifest. node_selector and toleration None take the defaults; a
// toleration may also be a list of tolerations.
py::dict generate_manifest(py::object ns, py::object id, py::object port, py::object image,
                           py::object registry_secret, py::object node_selector, py::object toleration) {
    // Copies the caller's node selector and tolerations, which belong to launch settings that
    // other simulators may share.
    py::object deepcopy = py::module_::import("copy").attr("deepcopy");
    // The port is needed in two types: annotations and environment variables take text ("5000"),
    // while containerPort below takes an integer (5000).
    py::str port_text(port);

    py::dict annotations;
    annotations["dapr.io/enabled"] = "true";
    annotations["dapr.io/app-id"] = id;
    annotations["dapr.io/app-port"] = port_text;
    py::dict metadata;
    metadata["name"] = id;
    metadata["namespace"] = ns;
    metadata["annotations"] = annotations;
    // start() stores the run's label into this dict through the manifest, so the "labels" entry
    // has to exist by then.
    py::dict labels;
    labels["kavrel.sim"] = id;  // start() adds the run's
    metadata["labels"] = labels;

    py::dict container_port;
    container_port["containerPort"] = py::int_(port);
    container_port["protocol"] = "TCP";
    py::dict resources;
    resources["requests"] = resource_amounts();
    resources["limits"] = resource_amounts();
    py::dict container;
    container["image"] = image;
    container["name"] = sim_container;
    container["ports"] = list_of({container_port});
    py::list env = list_of({env_var("HOST", py::str("0.0.0.0")), env_var("PORT", port_text), env_var("KAVREL_SIM_ID", id)});
    // Null means that no limit is set; the variable is then left out rather than passed empty.
    if (const char* mb = strategy::message_limit()) env.append(env_var(strategy::message_limit_setting, py::str(mb)));
    container["env"] = env;
    container["resources"] = resources;
    // When the container fails without writing a termination message, Kubernetes takes the end of
    // its log as the message.
    container["terminationMessagePolicy"] = "FallbackToLogsOnError";

    py::dict pull_secret;
    pull_secret["name"] = registry_secret;
    py::list tolerations;
    // Three forms end as a list: None gives the one default, a dict becomes a list of one, and
    // anything else is copied as a list. An empty list therefore means no tolerations at all, not
    // the default.
    if (toleration.is_none())
        tolerations.append(default_toleration());
    else if (py::isinstance<py::dict>(toleration))
        tolerations.append(deepcopy(toleration));
    else
        tolerations = py::list(deepcopy(toleration));

    py::dict spec;
    // The cast gives both branches of the conditional one type. An empty selector is kept as given
    // and lets the pod run on any node; only None takes the default.
    spec["nodeSelector"] = node_selector.is_none() ? py::object(default_node_selector()) : deepcopy(node_selector);
    spec["containers"] = list_of({container});
    // After a delete the container has 10 seconds between the request to terminate and the kill.
    spec["terminationGracePeriodSeconds"] = 10;
    spec["imagePullSecrets"] = list_of({pull_secret});
    spec["tolerations"] = tolerations;
    // With no restarts, a simulator that exits leaves its pod in a final phase, which await_start
    // counts as a failure and exit_report reads.
    spec["restartPolicy"] = "Never";

    py::dict manifest;
    manifest["apiVersion"] = "v1";
    manifest["kind"] = "Pod";
    manifest["metadata"] = metadata;
    manifest["spec"] = spec;
    return manifest;
}

// Prepares a client and a manifest but creates nothing in the cluster; that is start()'s part. The
// service-account files are read here, so a missing one fails the construction.
void construct(py::object self, py::object id, py::object launch, py::object port) {
    strategy::keep(self, id, launch, port);
    self.attr("image") = launch.attr("get")("image");
    logger.get().attr("log")("Connecting to the Kubernetes API");

    // In-cluster configuration, from service-account files that the launch
    // settings may relocate; each strategy object has a client of its own.
    std::string sa = service_account_dir;
    py::object token_file = setting(launch, "kube_token_file", py::str(sa + "token"));
    py::object ca_file = setting(launch, "kube_ca_file", py::str(sa + "ca.crt"));
    py::object namespace_file = setting(launch, "kube_namespace_file", py::str(sa + "namespace"));
    py::object kube = client.get();
    // Loading into a Configuration of its own leaves the Kubernetes client's process-wide default
    // alone, so one launch's token and CA paths do not affect another's.
    py::object configuration = kube.attr("Configuration")();
    config.get().attr("incluster_config").attr("InClusterConfigLoader")(
        "token_filename"_a = token_file, "cert_filename"_a = ca_file)
        .attr("load_and_set")(configuration);
    // Must follow load_and_set: the client sets up its TLS connections from the configuration's CA
    // file when it is built.
    self.attr("kube_api") = kube.attr("CoreV1Api")(kube.attr("ApiClient")(configuration));

    py::object file = kv::builtin("open")(namespace_file);
    py::object text;
    try {
        text = file.attr("read")();
    } catch (...) {
        kv::pass_if_ended();
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    // The namespace named in the service-account file, shown in the log line below. The pods go to
    // kube_ns_sims instead.
    self.attr("kube_ns") = text;

    self.attr("kube_ns_sims") = setting(launch, "kube_ns_sims", py::str("kavrel-sims"));
    self.attr("kube_registry_secret") = setting(launch, "kube_registry_secret", py::str("kavrel-registry"));
    // Called through the object, so a subclass may supply its own manifest. The namespace and
    // secret attributes have to be set before this call, and an absent selector or toleration
    // arrives as None and takes its default.
    self.attr("kube_pod_manifest") = self.attr("_generate_kubernetes_manifest")(
        self.attr("kube_ns_sims"), id, port, self.attr("image"), self.attr("kube_registry_secret"),
        "node_selector"_a = launch.attr("get")("kube_node_selector"),
        "toleration"_a = launch.attr("get")("kube_toleration"));
    // None stands for "not known yet"; get_address() fills it in once the pod has an IP.
    self.attr("kube_pod_address") = py::none();
    // Bound on the wait for a pod to start, and the pause between its polls.
    self.attr("kube_start_max_polls") = setting(launch, "kube_start_max_polls", py::int_(300));
    self.attr("kube_start_poll_s") = setting(launch, "kube_start_poll_s", py::float_(1.0));

    logger.get().attr("log")(py::str("Connected to the Kubernetes API (ns: ") + self.attr("kube_ns") + py::str(")"));
}

// Gives None until the pod has been assigned an IP, at the cost of one request per call. After
// that the "ip:port" text is kept and no more requests are made.
py::object get_address(py::object self) {
    py::object cached = self.attr("kube_pod_address");
    if (!cached.is_none()) return cached;
    py::object ip = read_pod(self).attr("status").attr("pod_ip");
    if (ip.is_none()) return py::none();
    // One attribute store: a concurrent log follower sees none or the address.
    self.attr("kube_pod_address") = py::str(ip) + py::str(":") + py::str(self.attr("port"));
    return self.attr("kube_pod_address");
}

void await_start(py::object self) {
    // A credit for phases that are neither Pending nor Running: each costs one, while a Pending or
    // a Running that is not ready adds one. A pod that is Failed from the first poll on ends the
    // wait after five polls.
    long counter = 5;
    long polls = 0;
    // Converted as Python's int() and float() do, so "300" as text works too, and a setting that
    // is no number fails before the first poll.
    long max_polls = py::int_(self.attr("kube_start_max_polls"));
    double pause = py::float_(self.attr("kube_start_poll_s"));
    py::object phase = py::none();
    while (counter > 0) {
        // A pod that stays Pending only gains credit, so this bound is what ends its wait. Checked
        // before the pause: a maximum of 3 allows three polls and raises on the fourth round, and
        // 0 raises without polling.
        if (polls >= max_polls)
            kv::raise(PyExc_Exception, "Timed out waiting for pod to start (status: " +
                                           std::string(py::str(phase)) + ", polls: " + std::to_string(polls) +
                                           "): " + std::string(py::str(self.attr("id"))));
        kv::sleep(pause);
        ++polls;
        py::object pod = read_pod(self);
        py::object status = pod.attr("status");
        phase = status.attr("phase");
        // None while no container has been reported yet, for instance before the pod is scheduled;
        // the counts then stay 0/0.
        py::object statuses = status.attr("container_statuses");
        long count = 0, ready = 0;
        if (!statuses.is_none()) {
            for (py::handle s : statuses) {
                ++count;
                if (py::bool_(s.attr("ready"))) ++ready;
            }
        }
        logger.get().attr("log")(py::str("Waiting for pod to start (status: {}, ready: {}/{})").format(phase, ready, count),
                             list_of({self.attr("id")}));
        bool running = phase.equal(py::str("Running"));
        bool pending = phase.equal(py::str("Pending"));
        py::object ip = status.attr("pod_ip");
        // A Running pod without an IP is treated like a pending one, since get_address() could not
        // give its address yet.
        if (running && !ip.is_none() && py::len(ip) > 0) {
            // Without count > 0, a pod with no reported containers would pass as ready, 0 being
            // equal to 0. All containers count, an injected sidecar too: 1/2 waits on, 2/2 is
            // started.
            if (count > 0 && count == ready) {
                self.attr("is_started") = true;
                self.attr("sim") = pod;
                return;
            }
            ++counter;
        } else if (running || pending) {
            ++counter;
        } else {
            --counter;
        }
    }
    // Reached when the credit is used up, which is a pod that ended or whose phase is unknown;
    // running out of polls raises the timeout above instead.
    kv::raise(PyExc_Exception, "Failed to start pod");
}

// How an ended pod ended, with the simulator container's last output lines;
// None while it is pending or running. The pod is never restarted and stays
// until stop() deletes it, so its log is still there to read.
py::object exit_report(py::object self) {
    std::string name = py::str(self.attr("id"));
    // `rest` is a submodule, reachable as an attribute because the module's initialisation imports
    // it.
    py::object api_exception = client.get().attr("rest").attr("ApiException");
    py::object pod;
    try {
        pod = read_pod(self);
    } catch (py::error_already_set& e) {
        // Only a 404 from the API server means that the pod is gone. Any other failure is passed
        // on, so that an unreachable server is not reported as an ended simulator.
        if (!e.matches(api_exception) || !py::int_(404).equal(e.value().attr("status"))) throw;
        return py::str("pod " + name + " is gone");
    }
    py::object status = pod.attr("status");
    py::object phase = status.attr("phase");
    py::object terminated = py::none();
    py::object statuses = status.attr("container_statuses");
    if (!statuses.is_none()) {
        for (py::handle s : statuses) {
            // A sidecar's end says nothing about the simulator, so other containers are skipped.
            // `terminated` is itself None while the container is waiting or running.
            if (!py::str(sim_container).equal(s.attr("name")) || s.attr("state").is_none()) continue;
            terminated = s.attr("state").attr("terminated");
        }
    }
    // Either sign is enough. With a sidecar still up, the phase stays Running although the
    // simulator has exited, and only `terminated` shows it; an evicted pod may be Failed with no
    // container status, and the report then has no exit code.
    bool ended = phase.equal(py::str("Succeeded")) || phase.equal(py::str("Failed"));
    if (!ended && terminated.is_none()) return py::none();
    std::string report = "pod " + name + " ended (phase: " + std::string(py::str(phase));
    if (!terminated.is_none())
        report += ", exit code: " + std::string(py::str(terminated.attr("exit_code")));
    report += ")";
    py::object text;
    try {
        text = self.attr("kube_api").attr("read_namespaced_pod_log")(
            "name"_a = pod_name(self), "namespace"_a = pod_namespace(self), "container"_a = sim_container,
            "tail_lines"_a = exit_log_lines);
    } catch (py::error_already_set& e) {
        // An unreadable log does not cost the rest of the report: the phase and any exit code are
        // still returned, with the server's reason in place of the output.
        if (!e.matches(api_exception)) throw;
        return py::str(report + ", its output cannot be read: " + std::string(py::str(e.value().attr("reason"))));
    }
    py::list lines = py::str(text).attr("splitlines")();
    return strategy::with_output(report, lines);
}

// The variables of the environment that locate the API server in a cluster.
const char* const cluster_variables[] = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};

// The label of the run that launched a pod (the manifest labels it with its simulator id).
constexpr const char* run_label = "kavrel.run";

// An equality selector, "kavrel.run=" and the run's id. It finds pods only while start() writes
// the same key and value as a label.
std::string labelled(py::object run_id) { return std::string(run_label) + "=" + std::string(py::str(run_id)); }

// Has to keep the same default as construct(), or a clean-up would look in a namespace where the
// pods are not.
py::object sims_namespace(py::handle launch) { return setting(launch, "kube_ns_sims", py::str("kavrel-sims")); }

// Where the pods of run `run_id` may run, for a clean-up that cannot delete them.
py::str labelled_where(py::object run_id, py::object launch) {
    return py::str("pods labelled " + labelled(run_id) + " in namespace " + std::string(py::str(sims_namespace(launch))));
}

// The pods of run `run_id`, as this process reaches the API server, each as a
// record that stop_recorded deletes. The request within `timeout` seconds.
py::list find_labelled(py::object run_id, py::object launch, py::object timeout) {
    // Only the variables that are set are copied. They go into each record, so that stop_recorded
    // can reach the same API server from a process whose own environment lacks them.
    py::object environ = py::module_::import("os").attr("environ");
    py::dict environment;
    for (const char* name : cluster_variables)
        if (environ.attr("__contains__")(name).cast<bool>()) environment[name] = environ[name];
    std::string sa = service_account_dir;
    py::object token_file = setting(launch, "kube_token_file", py::str(sa + "token"));
    py::object ca_file = setting(launch, "kube_ca_file", py::str(sa + "ca.crt"));
    py::object ns = sims_namespace(launch);
    py::object kube = client.get();
    py::object configuration = kube.attr("Configuration")();
    config.get().attr("incluster_config").attr("InClusterConfigLoader")(
        "token_filename"_a = token_file, "cert_filename"_a = ca_file, "environ"_a = environment)
        .attr("load_and_set")(configuration);
    // This client serves one search and is closed on success and on failure alike, because no
    // strategy object exists here to own it.
    py::object api_client = kube.attr("ApiClient")(configuration);
    py::list found;
    try {
        py::object pods = kube.attr("CoreV1Api")(api_client).attr("list_namespaced_pod")(
            "namespace"_a = ns, "label_selector"_a = labelled(run_id), "_request_timeout"_a = timeout);
        for (py::handle pod : pods.attr("items")) {
            py::object name = pod.attr("metadata").attr("name");
            py::dict record;
            // The same value twice, since the manifest names a pod after its simulator id.
            record["id"] = name;
            record["pod"] = name;
            record["namespace"] = ns;
            record["environment"] = environment;
            // The record holds the paths and not the token itself, so stop_recorded reads the
            // files anew when it runs.
            record["token_file"] = token_file;
            record["ca_file"] = ca_file;
            record["where"] = "pod " + std::string(py::str(name)) + " in namespace " + std::string(py::str(ns));
            found.append(record);
        }
    } catch (...) {
        kv::pass_if_ended();
        api_client.attr("close")();
        throw;
    }
    api_client.attr("close")();
    return found;
}

// Deletes a recorded pod within `timeout` seconds; one that is gone already
// is stopped.
void stop_recorded(py::object record, py::object timeout) {
    // Everything needed comes from the record; neither a strategy object nor this process's
    // cluster variables are used.
    py::object kube = client.get();
    py::object configuration = kube.attr("Configuration")();
    config.get().attr("incluster_config").attr("InClusterConfigLoader")(
        "token_filename"_a = record["token_file"], "cert_filename"_a = record["ca_file"],
        "environ"_a = record["environment"])
        .attr("load_and_set")(configuration);
    py::object api_client = kube.attr("ApiClient")(configuration);
    try {
        kube.attr("CoreV1Api")(api_client).attr("delete_namespaced_pod")(
            "name"_a = record["pod"], "namespace"_a = record["namespace"], "_request_timeout"_a = timeout);
    } catch (py::error_already_set& e) {
        // A 404 falls through to the ordinary close below and counts as success, so a repeated
        // clean-up of the same record does no harm. Other errors close the client first and then
        // go on to the caller.
        if (!e.matches(kube.attr("rest").attr("ApiException")) || !py::int_(404).equal(e.value().attr("status"))) {
            api_client.attr("close")();
            throw;
        }
    }
    api_client.attr("close")();
}

// Forwards one container's log to the logger, one message per line.
void print_container_logs(py::object self, py::object container_name) {
    // Built anew for each message, so lines logged after get_address() has stored the address
    // carry it. Reading the attribute directly makes no request; until then the tag is None.
    auto tags = [&] { return list_of({self.attr("id"), self.attr("kube_pod_address"), container_name}); };
    py::object log = logger.get().attr("log");
    log(py::str("Opening logs for container '") + py::str(container_name) + py::str("'"), tags());
    // Without preloading, the call returns the open response instead of the whole text. As it
    // follows the log, the loop below blocks its thread until the stream ends.
    py::object resp = self.attr("kube_api").attr("read_namespaced_pod_log")(
        "name"_a = pod_name(self), "namespace"_a = pod_namespace(self), "container"_a = container_name,
        "follow"_a = true, "_preload_content"_a = false);
    auto emit = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Decoded by whole lines, so a multi-byte character split between two chunks is complete
        // again. Invalid bytes become replacement characters rather than an error that would end
        // the forwarding.
        log(py::bytes(line).attr("decode")("utf-8", "replace"), tags());
    };
    // Holds the unfinished line between chunks. With the chunks "ab\ncd" and "e\n", the first
    // emits "ab" and leaves "cd", and the second completes it and emits "cde".
    std::string buffer;
    try {
        for (py::handle chunk : resp.attr("stream")("amt"_a = py::none(), "decode_content"_a = false)) {
            buffer += std::string(py::bytes(py::reinterpret_borrow<py::object>(chunk)));
            size_t start = 0, end;
            while ((end = buffer.find('\n', start)) != std::string::npos) {
                emit(buffer.substr(start, end - start));
                start = end + 1;
            }
            // One erase per chunk, after all its lines are out, rather than one per line, which
            // would shift the remaining text each time.
            buffer.erase(0, start);
        }
        if (!buffer.empty()) emit(buffer);  // a last line without its line break
    } catch (...) {
        kv::pass_if_ended();
        // A response that was not preloaded keeps its connection until it is released, so both
        // ways out have to do it.
        resp.attr("release_conn")();
        throw;
    }
    resp.attr("release_conn")();
}

}  // namespace

PYBIND11_MODULE(podsim, m) {
    kv::wire(m);
    m.doc() = "Pod launch strategy on a Kubernetes cluster.";
    py::module_::import("kubernetes.client.rest");  // client.rest.ApiException

    // A class needs its base when it is made, so this collaborator is read at load and not at call
    // time.
    kv::Class(m, "SimKubernetes", {SimStrategy.at_load()})
        .def("__init__", "self, id, config, port", &construct)
        .def("get_id", "self", &strategy::get_id)
        .def("get_address", "self", &get_address)
        .def("start", "self",
             [](py::object self) {
                 // Labelled before it exists: a driver that cannot reach the
                 // registry finds it by its run, and so does a user after a SIGKILL.
                 py::object run_id = py::getattr(self, "run_id", py::none());
                 // Without a run id the pod carries only its simulator label, and find_labelled
                 // cannot find it.
                 if (!run_id.is_none()) self.attr("kube_pod_manifest")["metadata"]["labels"][run_label] = run_id;
                 self.attr("kube_api").attr("create_namespaced_pod")("body"_a = self.attr("kube_pod_manifest"),
                                                                     "namespace"_a = pod_namespace(self));
             })
        .def("await_start", "self", &await_start)
        .def("stop", "self",
             [](py::object self) {
                 // Returns once the API server has accepted the deletion; the pod may live on for
                 // its grace period. Unlike in stop_recorded, a 404 reaches the caller as an
                 // exception.
                 self.attr("kube_api").attr("delete_namespaced_pod")("name"_a = pod_name(self),
                                                                     "namespace"_a = pod_namespace(self));
             })
        .def_static("find_labelled", "run_id, config, timeout", &find_labelled)
        .def_static("labelled_where", "run_id, config", &labelled_where)
        .def_static("stop_recorded", "record, timeout", &stop_recorded)
        .def("get_exit_report", "self", &exit_report)
        .def("get_ready_hint", "self", &strategy::ready_hint)
        .def("print_logs", "self",
             [](py::object self) {
                 // Follows the simulator's container alone; a sidecar's output is not forwarded.
                 strategy::follow_logs(threading.get(), self, "thread_container_sim_logs", py::make_tuple(sim_container));
             })
        .def("_generate_kubernetes_manifest",
             "self, ns, id, port, image, registry_secret, node_selector=None, toleration=None",
             [](py::object, py::object ns, py::object id, py::object port, py::object image,
                py::object registry_secret, py::object node_selector, py::object toleration) {
                 // The object itself is not consulted: the manifest depends on the arguments and
                 // on the message limit only.
                 return generate_manifest(ns, id, port, image, registry_secret, node_selector, toleration);
             })
        .def("_print_container_logs", "self, container_name", &print_container_logs)
        .finish();
    // Passed by address, which stays valid because the list is a constant at namespace scope.
    kv::offer(m, "_c_launch_settings", &launch_settings);
}
