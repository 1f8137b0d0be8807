"""Step publisher against the sidecar stand-in.

An enabled sink runs its threads until its process ends, so each one lives in
a child process driven over stdin; only the disabled sink (no threads) is
built here."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import grpc
import pytest

from fakes import Sidecar
from fakes.sidecar import _SidecarHandler
from kavrel.grpc.server import eventsink
from kavrel.proto.kavrel.v1 import main_pb2 as pb

BULK_PATH = "/v1.0-alpha1/publish/bulk/historian/sim/unknown"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
FAILURE = "Cannot post to the sidecar"
END_LOST = "waiting entries at the end of the process: "
RECOVERY = "Posting to the sidecar again"

# Child: builds one sink, then per stdin line "add START COUNT" hands in the
# records START.. START+COUNT-1, "message" one record holding a StepResponse,
# or "bad" one record no encoder takes.
DRIVER = r"""
import json, sys
from kavrel.grpc.server import eventsink
from kavrel.proto.kavrel.v1 import main_pb2
config = json.loads(sys.argv[1])
for name, value in config["settings"].items():
    setattr(eventsink, name, value)
if config.get("wrap_requests"):  # posts go through requests, not the C++ client
    import requests, types
    eventsink.requests = types.SimpleNamespace(post=requests.post)
sink = eventsink.HistorianSink(is_enabled=config["enabled"])
print("ready", flush=True)
for line in sys.stdin:
    command, *args = line.split()
    if command == "add":
        start, count = int(args[0]), int(args[1])
        for i in range(start, start + count):
            sink.add_item({"method": "Step", "category": "req", "data": {"i": i}})
        print("done", flush=True)
    elif command == "big":
        start, count, size = int(args[0]), int(args[1]), int(args[2])
        for i in range(start, start + count):
            sink.add_item({"method": "Step", "category": "req", "data": {"i": i, "pad": "x" * size}})
        print("done", flush=True)
    elif command == "message":
        response = main_pb2.StepResponse(observation=main_pb2.DataType(string="obs"), reward=1.5)
        sink.add_item({"method": "Step", "category": "res", "data": response})
        print("done", flush=True)
    elif command == "mark":  # one record the marking sidecar refuses
        i = int(args[0])
        sink.add_item({"method": "Step", "category": "req", "data": {"i": i, "mark": "MARK"}})
        print("done", flush=True)
    elif command == "ctl":  # StepResponse records whose text is control characters only
        count, size = int(args[0]), int(args[1])
        for i in range(count):
            sink.add_item({"method": "Step", "category": str(i),
                           "data": main_pb2.StepResponse(observation=main_pb2.DataType(string="\x01" * size))})
        print("done", flush=True)
    elif command == "odd":  # a message read from odd wire bytes
        raw = bytes.fromhex(args[1])
        sink.add_item({"method": "Step", "category": args[0], "data": main_pb2.DataType.FromString(raw)})
        print("done", flush=True)
    elif command == "direct":  # one post of the caller's own
        try:
            sink._process_batch_items([{"i": -1}])
            print("done", flush=True)
        except Exception as exc:
            print(type(exc).__name__, exc, flush=True)
    elif command == "bad":
        try:
            sink.add_item({"method": "Step", "category": "res", "data": object()})
        except Exception as exc:
            print(type(exc).__name__, sink.items_processed, flush=True)
"""


def record(i, category="req"):
    return {"method": "Step", "category": category, "data": {"i": i}}


def numbers(entries):
    return [json.loads(entry["event"])["data"]["i"] for entry in entries]


def wait_until(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


class SinkProcess:
    def __init__(self, sidecar, err_path, enabled=True, settings=None, env=None, wrap_requests=False):
        child_env = {k: v for k, v in os.environ.items() if k not in ("KAVREL_LOG", "KAVREL_SIM_ID")}
        child_env.update(sidecar.env())
        child_env.update(env or {})
        self.err_path = err_path
        self._err = open(err_path, "w")
        config = {"enabled": enabled, "settings": settings or {}, "wrap_requests": wrap_requests}
        self.proc = subprocess.Popen([sys.executable, "-c", DRIVER, json.dumps(config)], env=child_env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._err, text=True)
        assert self._reply() == "ready"

    def _reply(self):
        line = self.proc.stdout.readline()
        assert line, f"sink process ended:\n{self.stderr()}"
        return line.strip()

    def add(self, start, count):
        self.proc.stdin.write(f"add {start} {count}\n")
        self.proc.stdin.flush()
        assert self._reply() == "done"

    def add_big(self, start, count, size):
        self.proc.stdin.write(f"big {start} {count} {size}\n")
        self.proc.stdin.flush()
        assert self._reply() == "done"

    def add_message(self):
        self.proc.stdin.write("message\n")
        self.proc.stdin.flush()
        assert self._reply() == "done"

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self._reply() == "done"

    def add_unencodable(self):
        self.proc.stdin.write("bad\n")
        self.proc.stdin.flush()
        return self._reply()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def lines_with(self, text):
        return [line for line in self.stderr().splitlines() if text in line]

    def wait_for_line(self, text, timeout=20.0):
        wait_until(lambda: self.lines_with(text), timeout, repr(text))
        return self.lines_with(text)

    def end_input(self, timeout=30):
        """Closes stdin: the driver's script ends and the interpreter exits."""
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.stdout.close()
        self._err.close()


@pytest.fixture
def sidecar():
    sidecar = Sidecar()  # port reserved, not answering until start()
    yield sidecar
    sidecar.stop()


@pytest.fixture
def start_sink(tmp_path):
    started = []

    def start(sidecar, **kwargs):
        sink = SinkProcess(sidecar, tmp_path / f"sink{len(started)}.err", **kwargs)
        started.append(sink)
        return sink

    yield start
    for sink in started:
        sink.stop()


def new_post(sidecar, timeout=20.0):
    """Waits for the next post after the ones seen so far and returns it."""
    seen = len(sidecar.posts)
    posts = sidecar.wait_for_posts(seen + 1, timeout=timeout)
    assert len(posts) > seen, "no post arrived"
    return posts[seen]


@pytest.mark.parametrize("sim_id, tag", [(None, "[sim-unknown]"), ("sim-42", "[sim-42]")])
def test_idle_sink_posts_empty_arrays_about_once_a_second(sidecar, start_sink, sim_id, tag):
    sidecar.start()
    sink = start_sink(sidecar, env={} if sim_id is None else {"KAVREL_SIM_ID": sim_id})
    posts = sidecar.wait_for_posts(3, timeout=20)
    assert len(posts) >= 3
    assert all(p.body == [] and p.path == BULK_PATH for p in posts)
    assert all(c.headers.get("Content-Type") == "application/json" for c in sidecar.calls_to("POST"))
    # One post per second or so, not one per 10 ms poll.
    assert posts[2].time - posts[0].time > 1.8
    assert tag in sink.lines_with("Initalized historian sink")[0]
    assert not sink.lines_with("Not initializing")


def test_entries_carry_each_record_as_json_text(sidecar, start_sink):
    sidecar.start()
    sink = start_sink(sidecar)
    sink.add(0, 3)
    sink.add_message()
    assert sink.add_unencodable() == "TypeError 4"  # refused before it was kept or counted
    sidecar.wait_for_entries(4)
    new_post(sidecar)  # a later post would show the refused record
    entries = sidecar.entries()
    assert len(entries) == 4
    assert all(list(entry) == ["entryId", "event", "contentType"] for entry in entries)
    assert all(UUID4.match(entry["entryId"]) for entry in entries)
    assert len({entry["entryId"] for entry in entries}) == 4
    assert all(entry["contentType"] == "application/json" for entry in entries)
    events = [json.loads(entry["event"]) for entry in entries]
    assert events == [record(0), record(1), record(2),
                      {"method": "Step", "category": "res", "data": {"observation": {"string": "obs"}, "reward": 1.5}}]
    assert all(list(event) == ["method", "category", "data"] for event in events)


def test_more_than_100_waiting_entries_make_a_post_due(sidecar, start_sink):
    sidecar.start()
    sink = start_sink(sidecar)

    def post_carrying(count):
        sidecar.wait_for_entries(count)
        posts = sidecar.posts
        index = next(i for i, p in enumerate(posts) if p.body)
        return posts[index - 1], posts[index]

    # 100 entries wait for the clock: their post comes a second after the one before.
    new_post(sidecar)
    sink.add(0, 100)
    before, carrying = post_carrying(100)
    assert len(carrying.body) == 100
    assert carrying.time - before.time > 0.9
    # The 101st makes the next poll post all of them, well before the clock would.
    waited = carrying.time - before.time
    sidecar.clear()
    new_post(sidecar)
    sink.add(100, 101)
    before, carrying = post_carrying(101)
    assert numbers(carrying.body) == list(range(100, 201))
    # Sooner than the clock made the 100 wait, measured on the same machine in the same run.
    assert carrying.time - before.time < waited


def test_entries_go_out_in_the_order_handed_in(sidecar, start_sink):
    sidecar.delay = 0.05  # records keep coming while a post is in flight
    sidecar.start()
    sink = start_sink(sidecar)
    for start in range(0, 3000, 150):
        sink.add(start, 150)
    entries = sidecar.wait_for_entries(3000, timeout=30)
    assert numbers(entries) == list(range(3000))
    assert sum(1 for p in sidecar.posts if p.body) >= 3


def test_sidecar_that_starts_late_gets_every_entry(sidecar, start_sink):
    sink = start_sink(sidecar)
    sink.add(0, 50)
    sink.wait_for_line(FAILURE)
    # The first statistics line comes 5 s after start: by then several retries went unanswered.
    assert sink.wait_for_line("Added ")[0].endswith("Added 50 items in the last 5 seconds")
    sidecar.start()
    assert numbers(sidecar.wait_for_entries(50, timeout=30)) == list(range(50))
    sink.add(50, 50)
    assert numbers(sidecar.wait_for_entries(100)) == list(range(100))
    # The outage is reported once, not once per retry.
    assert len(sink.lines_with(FAILURE)) == 1
    assert len(sink.lines_with(RECOVERY)) == 1
    assert "Connection" in sink.lines_with(FAILURE)[0]


def test_sidecar_that_goes_away_and_comes_back(sidecar, start_sink):
    sidecar.start()
    sink = start_sink(sidecar)
    sink.add(0, 10)
    sidecar.wait_for_entries(10)
    for outage in (1, 2):
        sidecar.stop()
        sink.add(outage * 100, 20)
        wait_until(lambda: len(sink.lines_with(FAILURE)) == outage, what="failure report")
        sink.add(outage * 100 + 20, 10)
        sidecar.start()
        wait_until(lambda: len(sink.lines_with(RECOVERY)) == outage, timeout=30, what="recovery")
    expected = list(range(10)) + list(range(100, 130)) + list(range(200, 230))
    assert numbers(sidecar.wait_for_entries(len(expected))) == expected
    assert len(sink.lines_with(FAILURE)) == 2


def test_post_that_hangs_counts_as_failed(sidecar, start_sink):
    sidecar.delay = 60
    sidecar.start()
    sink = start_sink(sidecar, settings={"POST_TIMEOUT_S": 0.5})
    sink.add(0, 10)
    assert "Timeout" in sink.wait_for_line(FAILURE)[0]
    sink.add(10, 10)
    sidecar.delay = 0
    assert numbers(sidecar.wait_for_entries(20, timeout=30)) == list(range(20))
    sink.wait_for_line(RECOVERY)


class _KeepAliveHandler(_SidecarHandler):
    protocol_version = "HTTP/1.1"  # as the real sidecar: connections stay open

    def setup(self):
        super().setup()
        self.owner.connections += 1


class KeepAliveSidecar(Sidecar):
    handler_class = _KeepAliveHandler
    connections = 0


def test_keep_alive_sidecar_that_restarts_gets_every_entry_once(start_sink):
    sidecar = KeepAliveSidecar().start()
    try:
        sink = start_sink(sidecar)
        sink.add(0, 10)
        sidecar.wait_for_entries(10)
        new_post(sidecar)  # the next post is about a second away
        posts_before = len(sidecar.posts)
        sidecar.restart()  # drops the open connection
        sink.add(10, 10)
        assert numbers(sidecar.wait_for_entries(20)) == list(range(20))
        new_post(sidecar)
        assert numbers(sidecar.entries()) == list(range(20))
        # One connection for every post before the restart, one after.
        assert posts_before >= 2 and sidecar.connections == 2
        assert not sink.lines_with(FAILURE)
    finally:
        sidecar.stop()


def test_waiting_entries_are_capped_oldest_dropped_first(sidecar, start_sink):
    sink = start_sink(sidecar, settings={"MAX_WAITING": 50})
    sink.wait_for_line(FAILURE)
    sink.add(0, 120)
    sidecar.start()
    assert numbers(sidecar.wait_for_entries(50, timeout=30)) == list(range(70, 120))
    assert "70 waiting entries were dropped" in sink.wait_for_line(RECOVERY)[0]
    assert sink.wait_for_line("Dropped ")[0].endswith(
        "Dropped 70 waiting entries in the last 5 seconds: at most 50 wait for the sidecar")
    new_post(sidecar)
    assert len(sidecar.entries()) == 50


def test_waiting_entries_are_capped_by_bytes_too(sidecar, start_sink):
    # About 10 kB an entry: four fit under the cap, a fifth does not.
    sink = start_sink(sidecar, settings={"MAX_WAITING_BYTES": 50_000})
    sink.wait_for_line(FAILURE)
    sink.add_big(0, 20, 10_000)
    sidecar.start()
    assert numbers(sidecar.wait_for_entries(4, timeout=30)) == list(range(16, 20))
    assert "16 waiting entries were dropped" in sink.wait_for_line(RECOVERY)[0]
    # Named by the cap that dropped them, not the count cap.
    assert sink.wait_for_line("Dropped ")[0].endswith(
        "Dropped 16 waiting entries in the last 5 seconds: at most 50000 bytes wait for the sidecar")


def test_process_exits_cleanly_while_the_sink_is_busy(sidecar, start_sink):
    # The interpreter ends the sink's threads in the middle of posts and sleeps.
    sidecar.start()
    for _ in range(4):
        sink = start_sink(sidecar)
        sink.add(0, 20000)
        assert sink.end_input() == 0, sink.stderr()
        assert "Fatal Python error" not in sink.stderr()


def test_disabled_sink_keeps_nothing_and_starts_nothing(sidecar, monkeypatch, capsys):
    sidecar.start()
    monkeypatch.setenv("DAPR_HTTP_PORT", str(sidecar.port))
    monkeypatch.setenv("KAVREL_SIM_ID", "sim-7")
    monkeypatch.delenv("KAVREL_LOG", raising=False)
    threads = threading.active_count()
    sink = eventsink.HistorianSink(is_enabled=False)
    for i in range(500):
        sink.add_item(record(i))
    sink.add_item({"method": "Step", "category": "res", "data": pb.StepResponse(reward=1.0)})
    with pytest.raises(TypeError):
        sink.add_item({"method": "Step", "category": "res", "data": object()})
    assert sink._batch == [] and sink.items_processed == 501
    assert not hasattr(sink, "thread") and not hasattr(sink, "thread_log")
    assert threading.active_count() == threads
    lines = capsys.readouterr().err.splitlines()
    assert [line.split("[sim-7] ", 1)[1] for line in lines] == [
        "Initalized historian sink", "Not initializing historian sink as it is disabled"]
    assert sidecar.posts == []  # no thread, so nothing can post later either


def test_replaced_encoder_sees_every_record(monkeypatch):
    # Records of wire messages skip encoding only while the module's own encoder is in place.
    class Refusing(json.JSONEncoder):
        pass

    monkeypatch.setattr(eventsink, "JsonEncoder", Refusing)
    sink = eventsink.HistorianSink(is_enabled=False)
    with pytest.raises(TypeError, match="StepResponse"):
        sink.add_item({"method": "Step", "category": "res", "data": pb.StepResponse(reward=1.0)})
    assert sink.items_processed == 0


def run_child(script, *args, timeout=120):
    """Runs a script in a child; a hang (a deadlock) fails instead of stalling the suite."""
    env = {k: v for k, v in os.environ.items() if k not in ("KAVREL_LOG", "KAVREL_SIM_ID", "DAPR_HTTP_PORT")}
    try:
        done = subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"child did not finish in {timeout} s (deadlock?):\n{exc.stderr}")
    assert done.returncode == 0, done.stderr
    return done.stdout


# The batching thread runs a garbage collection whose finalizer releases the
# GIL (it waits for the event loop), while the event-loop thread adds a record.
# With collections on every other allocation, the first one of a due round
# falls into the batch take wherever that allocates; a lock held across Python
# work there deadlocks.
GC_HARNESS = r"""
import asyncio, gc, sys, threading, time, types
from kavrel.grpc.server import eventsink

posts = []
delivered = types.SimpleNamespace(status_code=204)
eventsink.requests = types.SimpleNamespace(post=lambda *a, **k: posts.append(k["data"]) or delivered)
fired, resume = threading.Event(), threading.Event()
real_sleep = time.sleep

def sleep(seconds):
    # A collection at least once per batching round, wherever its first allocation falls.
    if not fired.is_set():
        gc.collect()
    real_sleep(seconds)

eventsink.time = types.SimpleNamespace(sleep=sleep)
sink = eventsink.HistorianSink(is_enabled=True)

class Trap:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        if threading.current_thread().name == "historian-batch" and not fired.is_set():
            fired.set()
            resume.wait(60)
        elif not fired.is_set():
            Trap()  # collected on another thread: leave new garbage behind

RECORD = {"method": "Step", "category": "req", "data": {"i": 0}}

async def main(rounds):
    for _ in range(rounds):
        fired.clear(); resume.clear()
        for _ in range(101):  # a post is due at the next poll
            sink.add_item(RECORD)
        gc.set_threshold(1)
        Trap()
        await asyncio.to_thread(fired.wait, 60)
        gc.set_threshold(700)
        assert fired.is_set(), "no collection on the batching thread"
        sink.add_item(RECORD)  # the batching thread sits inside a collection
        resume.set()
    print(sink.items_processed, flush=True)

asyncio.run(main(int(sys.argv[1])))
"""


def test_add_item_returns_while_the_batching_thread_collects_garbage():
    assert run_child(GC_HARNESS, 30).split() == [str(30 * 102)]


# The body as posted, against json.dumps of the entries it carries (what
# requests.post(json=...) would send), for records the C++ writer takes and
# records left to the encoder.
BODY_CHECK = r"""
import json, sys, threading, types
import requests
from kavrel.grpc.server import eventsink
from kavrel.proto.kavrel.v1 import main_pb2 as pb

bodies, seen = [], threading.Event()
def post(url, **kwargs):
    bodies.append((url, kwargs))
    if json.loads(kwargs["data"]):
        seen.set()
    return types.SimpleNamespace(status_code=204)
eventsink.requests = types.SimpleNamespace(post=post)
sink = eventsink.HistorianSink(is_enabled=True)
records = [
    {"method": "Step", "category": "res", "data": pb.StepResponse(
        observation=pb.DataType(array=pb.DataTypeArray(values=bytes(range(256)), shape=[256], dtype="uint8")),
        reward=float("nan"), info=pb.DataType(map=pb.DataTypeMap(values={"k\u00e9\"y": pb.DataType(string="\u65e5\n")})))},
    {"method": "Step", "category": "req", "data": {"text": "\u00e9\u65e5\U0001F600 \"q\" \\ \x7f", "n": [1, 2.5, None]}},
    {"method": "Reset", "category": "req", "data": pb.ResetRequest()},
]
for r in records:
    sink.add_item(r)
assert seen.wait(30)
url, kwargs = next(b for b in bodies if json.loads(b[1]["data"]))
entries = json.loads(kwargs["data"])
assert kwargs["data"] == json.dumps(entries).encode(), kwargs["data"]
assert kwargs["headers"] == {"Content-Type": "application/json"}
assert [e["event"] for e in entries] == [json.dumps(r, cls=eventsink.JsonEncoder) for r in records]
print(url, flush=True)
"""


def test_body_is_the_json_of_the_entries():
    assert run_child(BODY_CHECK).strip() == "http://localhost:3500" + BULK_PATH


# ---------------------------------------------------------------- hostile sidecars

from fakes.sidecar import RawSidecar  # noqa: E402
from test_json_encoder import ODD_WIRE  # noqa: E402

MAX_POST_BYTES = 2 << 20


@pytest.fixture
def raw_sidecar():
    sidecars = []

    def make(**kwargs):
        sidecars.append(RawSidecar(**kwargs))
        return sidecars[-1]

    yield make
    for sidecar in sidecars:
        sidecar.stop()


def test_posts_stay_under_their_cap_as_written(raw_sidecar, start_sink):
    # Each control character takes 7 bytes once escaped twice: 21 kB an entry
    # for 3 kB of record, 100 entries per post would be 2.1 MB.
    sidecar = raw_sidecar()
    sink = start_sink(sidecar)
    sink.command("ctl 1000 3000")
    sink.command("ctl 1 400000")  # 2.8 MB written: over the cap by itself
    sink.command("ctl 5 10")
    assert sidecar.wait_for(lambda s: len(s.entries()) >= 1006, timeout=60)
    entries = sidecar.entries()
    assert [json.loads(e["event"])["category"] for e in entries] == [str(i) for i in range(1000)] + ["0"] + [
        str(i) for i in range(5)]
    alone = [body for body in sidecar.delivered if len(body) > MAX_POST_BYTES]
    assert len(alone) == 1 and len(json.loads(alone[0])) == 1
    assert max(len(body) for body in sidecar.delivered if body is not alone[0]) <= MAX_POST_BYTES
    assert f"over the cap of {MAX_POST_BYTES} bytes a post" in sink.wait_for_line("alone")[0]
    assert not sink.lines_with("Dropped")


@pytest.mark.parametrize("wrap_requests", [False, True], ids=["c++", "requests"])
def test_a_trickling_reply_fails_the_post_at_its_deadline(raw_sidecar, start_sink, wrap_requests):
    # One byte every 0.2 s: each read comes well within the timeout, the whole reply does not.
    sidecar = raw_sidecar(answer="trickle", trickle_s=0.2)
    sink = start_sink(sidecar, settings={"POST_TIMEOUT_S": 0.5}, wrap_requests=wrap_requests)
    sink.add(0, 10)
    assert "Timeout" in sink.wait_for_line(FAILURE, timeout=30)[0]
    if not wrap_requests:
        # Retried as other failures are: more posts reach the sidecar. (Through
        # requests, whose call cannot be cut short, a retry waits for it to end.)
        assert sidecar.wait_for(lambda s: len(s.attempts) >= 3, timeout=30)
    sidecar.answer = "ok"
    assert sidecar.wait_for(lambda s: set(range(10)) <= set(numbers(s.entries())), timeout=30)
    sink.wait_for_line(RECOVERY)
    assert len(sink.lines_with(FAILURE)) == 1


def test_bytes_after_a_reply_close_the_connection(raw_sidecar, start_sink):
    sidecar = raw_sidecar(answer="leftover")
    sink = start_sink(sidecar)
    for start in range(0, 50, 10):
        sink.add(start, 10)
        assert sidecar.wait_for(lambda s: len(s.entries()) >= start + 10)
    sidecar.wait_for(lambda s: len(s.delivered) >= 8)
    with sidecar._cond:
        posts, connections = len(sidecar.attempts), sidecar.connections
    # Every reply read as its own: each post on a connection of its own.
    assert connections >= posts >= 8
    assert numbers(sidecar.entries()) == list(range(50))
    assert not sink.lines_with(FAILURE)


# The first reply to the sink's posts, then 204s: (status, body, what the failure line says after
# "Cannot post to the sidecar: ", None when the post went through).
BROKER_DOWN = b'{"errorCode":"ERR_PUBSUB_PUBLISH_MESSAGE","message":"broker down\n\x00\xff\\'
FIRST_REPLIES = {
    "200": (200, b'{"ok": true}', None),
    "204": (204, b"", None),
    "404": (404, b'{"errorCode":"ERR_PUBSUB_NOT_FOUND","message":"pubsub historian not found"}',
            'HTTP 404 Not Found: {"errorCode":"ERR_PUBSUB_NOT_FOUND","message":"pubsub historian not found"} ('),
    "500": (500, BROKER_DOWN + b"x" * 400 + b'"}',
            'HTTP 500 Internal Server Error: {"errorCode":"ERR_PUBSUB_PUBLISH_MESSAGE","message":"broker down'
            '\\n\\x00\\xff\\' + "x" * (200 - len(BROKER_DOWN)) + f"... ({len(BROKER_DOWN) + 402} bytes) ("),
    "503": (503, b"", "HTTP 503 Service Unavailable ("),
}


@pytest.mark.parametrize("wrap_requests", [False, True], ids=["c++", "requests"])
@pytest.mark.parametrize("status, body, logged", FIRST_REPLIES.values(), ids=FIRST_REPLIES.keys())
def test_a_reply_outside_2xx_fails_the_post(raw_sidecar, start_sink, status, body, logged, wrap_requests):
    sidecar = raw_sidecar(script=[status], body=body)
    sink = start_sink(sidecar, wrap_requests=wrap_requests)
    sink.add(0, 10)
    assert sidecar.wait_for(lambda s: len(s.entries()) >= 10 and s.statuses[-1] is not None)
    seen = len(sidecar.attempts)
    assert sidecar.wait_for(lambda s: len(s.attempts) > seen)  # a later post would show a repeat
    assert numbers(sidecar.entries()) == list(range(10))
    assert sidecar.statuses[0] == status
    if logged is None:
        assert not sink.lines_with(FAILURE) and not sink.lines_with(RECOVERY)
        return
    failures = sink.lines_with(FAILURE)
    assert len(failures) == 1 and f"{FAILURE}: {logged}" in failures[0], failures
    assert "after 1 failed attempts; 0 waiting entries were dropped" in sink.wait_for_line(RECOVERY)[0]


def test_own_post_raises_for_a_reply_outside_2xx(raw_sidecar, start_sink):
    sidecar = raw_sidecar(answer=500, body=b'{"errorCode":"ERR_PUBSUB_PUBLISH_MESSAGE"}')
    sink = start_sink(sidecar)
    sink.proc.stdin.write("direct\n")
    sink.proc.stdin.flush()
    assert sink._reply() == 'HTTPError HTTP 500 Internal Server Error: {"errorCode":"ERR_PUBSUB_PUBLISH_MESSAGE"}'
    sidecar.answer = "ok"
    sink.command("direct")
    assert sidecar.wait_for(lambda s: {"i": -1} in s.entries())


def test_failure_reported_is_the_one_that_ended_the_attempt(raw_sidecar, start_sink):
    # Nothing listens on ::1: refused there, the post goes to 127.0.0.1, which closes without a reply.
    found = socket.getaddrinfo("localhost", None, type=socket.SOCK_STREAM)
    if found[0][0] != socket.AF_INET6 or socket.AF_INET not in [f[0] for f in found]:
        pytest.skip("localhost does not resolve to ::1 before 127.0.0.1 here")
    sidecar = raw_sidecar(answer="close")
    sink = start_sink(sidecar)
    line = sink.wait_for_line(FAILURE)[0]
    assert "closed the connection without a reply" in line and "refused" not in line


def test_keep_alive_replies_keep_the_connection(raw_sidecar, start_sink):
    sidecar = raw_sidecar()
    start_sink(sidecar)
    assert sidecar.wait_for(lambda s: len(s.delivered) >= 3)
    assert sidecar.connections == 1


def test_records_the_writer_leaves_go_out_as_the_encoder_writes_them(raw_sidecar, start_sink):
    from kavrel.utils.json_encoder import JsonEncoder

    sidecar = raw_sidecar()
    sink = start_sink(sidecar)
    expected = []
    for name, raw in ODD_WIRE.items():
        sink.command(f"odd {name} {raw.hex()}")
        expected.append(json.dumps({"method": "Step", "category": name, "data": pb.DataType.FromString(raw)},
                                   cls=JsonEncoder))
    sink.add_message()
    assert sidecar.wait_for(lambda s: len(s.entries()) >= len(expected) + 1)
    assert [e["event"] for e in sidecar.entries()][:-1] == expected
    assert not sink.lines_with("Dropped")


POST_TIMEOUT_CHECK = r"""
import sys
from kavrel.grpc.server import eventsink
for value in [0, -1.0, float("inf"), float("nan"), 86400.5, 1e7, 10**400, "5", True, None, 0.25, 86400]:
    eventsink.POST_TIMEOUT_S = value
    eventsink.HistorianSink()
"""


def test_post_timeout_setting_is_checked():
    env = {k: v for k, v in os.environ.items() if k not in ("KAVREL_LOG", "KAVREL_SIM_ID")}
    env["DAPR_HTTP_PORT"] = "1"  # nothing answers; the sinks' posts fail, harmlessly
    done = subprocess.run([sys.executable, "-c", POST_TIMEOUT_CHECK], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    ignored = [line.split("Ignoring POST_TIMEOUT_S=", 1)[1].split(", not a number", 1)[0]
               for line in done.stderr.splitlines() if "Ignoring POST_TIMEOUT_S=" in line]
    assert ignored == ["0", "-1.0", "inf", "nan", "86400.5", "10000000.0", str(10**400), "'5'", "True", "None"]
    assert all("a post times out after 5.0 s" in line for line in done.stderr.splitlines() if "Ignoring" in line)


# Replies as a sidecar may send them: (bytes, closed) -> (state, status, keep_alive, size or None).
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
REPLIES = {
    "length": (OK, False, ("complete", 200, True, len(OK))),
    "chunked-ext-trailers": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;name=value\r\nabcd\r\n"
                             b"3\r\nefg\r\n0;last\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n", False, ("complete", 200, True, None)),
    "1xx-first": (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n" + OK, False,
                  ("complete", 200, True, None)),
    "204": (b"HTTP/1.1 204 No Content\r\n\r\n", False, ("complete", 204, True, None)),
    "304-with-length": (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", False,
                        ("complete", 304, True, None)),
    "close-delimited-open": (b"HTTP/1.1 200 OK\r\n\r\nsome body", False, ("incomplete", None, None, None)),
    "close-delimited": (b"HTTP/1.1 200 OK\r\n\r\nsome body", True, ("complete", 200, False, None)),
    "http10": (b"HTTP/1.0 500 Oops\r\nContent-Length: 0\r\n\r\n", False, ("complete", 500, False, None)),
    "http10-keep-alive": (b"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", False,
                          ("complete", 200, True, None)),
    "connection-close": (b"HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 0\r\n\r\n", False,
                         ("complete", 200, False, None)),
    "bare-lf": (b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", False, ("complete", 200, True, None)),
    "bare-lf-chunked": (b"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n", False,
                        ("complete", 200, True, None)),
    "bytes-after": (OK + b"HTTP/1.1 500 Stale\r\n\r\n", False, ("complete", 200, True, len(OK))),
    "head-over-limit": (b"HTTP/1.1 200 OK\r\n" + b"X-Pad: " + b"a" * (64 << 10) + b"\r\n\r\n", False,
                        ("bad", None, None, None)),
    "head-over-limit-unended": (b"HTTP/1.1 200 OK\r\n" + b"a" * (65 << 10), False, ("bad", None, None, None)),
    "closed-early": (OK[:-1], True, ("bad", None, None, None)),
    "closed-without-reply": (b"", True, ("bad", None, None, None)),
    "not-http": (b"SSH-2.0-OpenSSH\r\n\r\n", False, ("bad", None, None, None)),
    "bad-length": (b"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", False, ("bad", None, None, None)),
    "bad-chunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", False, ("bad", None, None, None)),
    "chunk-overrun": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n", False,
                      ("bad", None, None, None)),
}


@pytest.mark.parametrize("data, closed, expected", REPLIES.values(), ids=REPLIES.keys())
def test_reply_parser(data, closed, expected):
    state, status, keep_alive, size, error, failed = eventsink._parse_reply(data, closed)
    want_state, want_status, want_keep_alive, want_size = expected
    assert state == want_state, error
    assert bool(error) == (state == "bad")
    if state != "complete":
        return
    assert (status, keep_alive) == (want_status, want_keep_alive)
    assert bool(failed) == (not 200 <= status < 300)
    assert size == (len(data) if want_size is None else want_size)
    # Every shorter prefix is still waiting for bytes, when more may come.
    if not closed:
        assert all(eventsink._parse_reply(data[:n], False)[0] == "incomplete" for n in range(size))


# Replies whose status fails the post -> the error text the log shows of them.
FAILED_REPLIES = {
    "2xx-with-body": (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nerror", False, ""),
    "chunked": (b"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
                b"2\r\nde\r\n0\r\n\r\n", False, "HTTP 503 Service Unavailable: abcde"),
    "chunks-past-the-excerpt": (b"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n96\r\n" + b"a" * 150 +
                                b"\r\n96\r\n" + b"b" * 150 + b"\r\n0\r\n\r\n", False,
                                "HTTP 500 Oops: " + "a" * 150 + "b" * 50 + "... (300 bytes)"),
    "no-reason-no-body": (b"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", False, "HTTP 404"),
    "redirect": (b"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", False, "HTTP 302 Found"),
    "odd-bytes": (b"HTTP/1.1 500 Bad\x01\xc3\xa9\r\nContent-Length: 6\r\n\r\n\x00\t\r\n\x7f\\", False,
                  "HTTP 500 Bad\\x01\\xc3\\xa9: \\x00\\t\\r\\n\\x7f\\"),
    "close-delimited": (b"HTTP/1.0 500 Oops\r\n\r\nbroker down", True, "HTTP 500 Oops: broker down"),
}


# Replies not whole or not readable -> (state, status): the status is known once the head is whole, as a
# 2xx then says the post was taken.
HEADS = {
    "2xx-body-pending": (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab", False, ("incomplete", 200)),
    "2xx-body-cut": (b"HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\nab", True, ("bad", 201)),
    "2xx-bad-chunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", False, ("bad", 200)),
    "only-1xx": (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 O", False, ("incomplete", 0)),
    "head-pending": (b"HTTP/1.1 200 OK\r\nContent-Len", False, ("incomplete", 0)),
}


@pytest.mark.parametrize("data, closed, expected", HEADS.values(), ids=HEADS.keys())
def test_reply_status_once_the_head_is_whole(data, closed, expected):
    state, status, *_ = eventsink._parse_reply(data, closed)
    assert (state, status) == expected


@pytest.mark.parametrize("data, closed, expected", FAILED_REPLIES.values(), ids=FAILED_REPLIES.keys())
def test_reply_failure_text(data, closed, expected):
    state, *_, failed = eventsink._parse_reply(data, closed)
    assert (state, failed) == ("complete", expected)


# ---------------------------------------------------------------- a sidecar that says no

REFUSED_ALONE = re.compile(r"Dropped (\d+) entries (?:in the last \d+ seconds|at the end of the process): the sidecar "
                           r"refused them alone \((.*?)\)(?:; it refused \d+ posts|$)")


def refused_alone(sink):
    """[(count, what the line says of them)] of the lines counting the entries refused alone."""
    return [(int(m.group(1)), m.group(2)) for m in map(REFUSED_ALONE.search, sink.stderr().splitlines()) if m]


def lost_in(sidecar):
    """Numbers of the records in posts the sidecar read and refused alone."""
    with sidecar._cond:
        posts = list(zip(sidecar.attempts, sidecar.statuses))
    return {i for body, status in posts if status in (400, 413, 422)
            for i in numbers(json.loads(body)) if len(json.loads(body)) == 1}


# How a sidecar refuses (RawSidecar's knobs), the driver's commands, the records it refuses alone (None:
# those of the posts it read and refused alone), the status that refuses them, and the size of the largest.
REFUSALS = {
    "limit-below-every-record": (dict(max_body=100), ["add 0 200"], set(range(200)), 413, None),
    "limit-below-every-record-read-first": (dict(max_body=100, read_first=True), ["add 0 200"], set(range(200)),
                                            413, None),
    "413-to-everything": (dict(answer=413, body=b"Request body too large"), ["add 0 200"], set(range(200)), 413,
                          None),
    "400-for-one-record": (dict(mark=(400, b"MARK")), ["add 0 500", "mark 500", "add 501 499"], {500}, 400, None),
    "422-for-one-record": (dict(mark=(422, b"MARK")), ["add 0 10", "mark 10", "add 11 10"], {10}, 422, None),
    # A camera frame over Dapr's default of 4 MiB, answered before the sidecar read it.
    "large-record-answered-early": (dict(max_body=4 << 20), ["add 0 10", "big 10 1 6000000", "add 11 10"], {10},
                                    413, 6_000_000),
    "large-record-among-small": (dict(max_body=64_000, read_first=True),
                                 ["add 0 10", "big 10 1 100000", "add 11 10"], {10}, 413, 100_000),
    "several-over-the-limit": (dict(max_body=64_000), ["big 0 40 5000"], set(), None, None),
}


@pytest.mark.parametrize("wrap_requests", [False, True], ids=["c++", "requests"])
@pytest.mark.parametrize("knobs, commands, lost, status, largest", REFUSALS.values(), ids=REFUSALS.keys())
def test_a_refusal_costs_only_the_record_refused(raw_sidecar, start_sink, knobs, commands, lost, status, largest,
                                                 wrap_requests):
    sidecar = raw_sidecar(**knobs)
    sink = start_sink(sidecar, wrap_requests=wrap_requests)
    for command in commands:
        sink.command(command)
    total = max(int(c.split()[1]) + (int(c.split()[2]) if c.split()[0] != "mark" else 1) for c in commands)
    delivered = [i for i in range(total) if i not in lost]
    assert sidecar.wait_for(lambda s: len(s.entries()) >= len(delivered), timeout=60)
    # The drops are counted at a statistics line: the first after they begin, then one each 15 s at most.
    wait_until(lambda: sum(n for n, _ in refused_alone(sink)) >= len(lost), timeout=60, what="the refusals counted")
    seen = len(sidecar.attempts)
    assert sidecar.wait_for(lambda s: len(s.attempts) > seen)  # a later post would show a repeat
    assert numbers(sidecar.entries()) == delivered  # each once, in order
    counted = refused_alone(sink)
    assert sum(n for n, _ in counted) == len(lost)
    if lost:
        assert all(f"with HTTP {status} " in what for _, what in counted)
        assert len(counted) < 10  # a count a statistics line, not a line a record
    if largest is not None:
        size = int(re.search(r"of (\d+) bytes", counted[0][1]).group(1))
        assert largest < size < largest + 200
    assert not [line for line in sink.stderr().splitlines()
                if FAILURE in line or "Dropped an entry" in line or "Posting an entry" in line]
    assert not [line for line in sink.stderr().splitlines() if "reset by peer" in line or "Broken pipe" in line]


# A sidecar that refused for a while, or one with a real limit, then 3,000 records: (RawSidecar's knobs,
# records handed in first, the most posts the 3,000 may take, the most posts it may refuse in all).
CAP_AFTER_REFUSAL = {
    # Refuses the 8 set-up records and everything for a spell, then takes everything.
    "spell-that-passes": (dict(script=[413] * 12), 8, 60, 12),
    # Takes no post over 64 kB: the cap comes back, probing it seldom.
    "real-limit": (dict(max_body=64_000, read_first=True), 1000, 200, 15),
}


@pytest.mark.parametrize("wrap_requests", [False, True], ids=["c++", "requests"])
@pytest.mark.parametrize("knobs, first, most_posts, most_refused", CAP_AFTER_REFUSAL.values(),
                         ids=CAP_AFTER_REFUSAL.keys())
def test_the_post_cap_comes_back_after_a_refusal(raw_sidecar, start_sink, knobs, first, most_posts, most_refused,
                                                  wrap_requests):
    sidecar = raw_sidecar(**knobs)
    sink = start_sink(sidecar, wrap_requests=wrap_requests)
    sink.add(0, first)
    assert sidecar.wait_for(lambda s: not s.script and len(s.entries()) + len(lost_in(s)) >= first, timeout=60)
    with sidecar._cond:
        before = len(sidecar.delivered)
    sink.add(first, 3000)
    assert sidecar.wait_for(lambda s: len(s.entries()) + len(lost_in(s)) >= first + 3000, timeout=60)
    with sidecar._cond:
        posts = len(sidecar.delivered) - before
        refused = len(sidecar.refused) + sum(1 for status in sidecar.statuses if status == 413)
    lost = lost_in(sidecar)
    assert numbers(sidecar.entries()) == [i for i in range(first + 3000) if i not in lost]
    assert all(i < first for i in lost)  # the spell's, none of the later records
    assert posts <= most_posts
    assert refused <= most_refused


@pytest.mark.parametrize("wrap_requests", [False, True], ids=["c++", "requests"])
def test_a_2xx_reply_is_an_acceptance_whatever_its_body(raw_sidecar, start_sink, wrap_requests):
    sidecar = raw_sidecar(answer=200, body=b"x" * (10 << 20))  # over the 4 MiB reply cap
    sink = start_sink(sidecar, wrap_requests=wrap_requests)
    sink.add(0, 608)
    assert sidecar.wait_for(lambda s: len(s.entries()) >= 608, timeout=60)
    seen = len(sidecar.attempts)
    assert sidecar.wait_for(lambda s: len(s.attempts) > seen, timeout=30)  # a later post would show a repeat
    assert numbers(sidecar.entries()) == list(range(608))
    assert not sink.lines_with(FAILURE)
    assert sink.end_input(timeout=60) == 0
    assert not sink.lines_with(END_LOST)


# ---------------------------------------------------------------- the end of the process


# How the sidecar answers -> (its delay in seconds, None: not started; records handed in just before the
# exit; whether they all reach it)
AT_EXIT = {
    "answers": (0, 50, True),
    "slow": (0.3, 150, True),  # more than 100: a post of them is in flight when the exit comes
    "never-answers": (600, 50, False),
    "down": (None, 50, False),
}


@pytest.mark.parametrize("wrap_requests", [False, True], ids=["c++", "requests"])
@pytest.mark.parametrize("delay, count, delivered", AT_EXIT.values(), ids=AT_EXIT.keys())
def test_records_waiting_at_exit_get_one_last_post(sidecar, start_sink, delay, count, delivered, wrap_requests):
    if delay is not None:
        sidecar.delay = delay
        sidecar.start()
    sink = start_sink(sidecar, settings={"POST_TIMEOUT_S": 1.0}, wrap_requests=wrap_requests)
    if delay == 0:
        new_post(sidecar)  # the next timed post is a second away: the records below wait for the exit
    sink.add(0, count)
    # However the sidecar answers, the exit waits one post deadline at most.
    assert sink.end_input(timeout=60) == 0, sink.stderr()
    assert "Fatal Python error" not in sink.stderr()
    if delivered:
        assert numbers(sidecar.entries()) == list(range(count))  # each once, in order
        assert not sink.lines_with(END_LOST)
    else:
        assert sidecar.entries() == []
        [line] = sink.lines_with(END_LOST)
        assert f"Dropped {count} " + END_LOST in line
        if delay and not wrap_requests:  # the deadline, not the time left of it
            assert re.search(r"(within|after) 1(\.0)? s \(", line), line


@pytest.mark.parametrize("wrap_requests", [False, True], ids=["c++", "requests"])
def test_a_record_refused_at_the_last_post_holds_back_nothing(raw_sidecar, start_sink, wrap_requests):
    sidecar = raw_sidecar(mark=(400, b"MARK"))
    sink = start_sink(sidecar, wrap_requests=wrap_requests)
    assert sidecar.wait_for(lambda s: len(s.delivered) >= 1)  # the next timed post is a second away
    for command in ("add 0 50", "mark 50", "add 51 49"):
        sink.command(command)
    assert sink.end_input(timeout=60) == 0, sink.stderr()
    sidecar.wait_for(lambda s: len(s.entries()) >= 99)  # it records a post once its reply is out
    assert numbers(sidecar.entries()) == [i for i in range(100) if i != 50]
    assert [n for n, _ in refused_alone(sink)] == [1]
    assert not sink.lines_with(END_LOST)


@pytest.mark.parametrize("wrap_requests", [False, True], ids=["c++", "requests"])
def test_an_idle_exit_waits_for_no_post(raw_sidecar, start_sink, wrap_requests):
    sidecar = raw_sidecar(answer="silent")  # takes the timed post of nothing and never answers
    sink = start_sink(sidecar, settings={"POST_TIMEOUT_S": 600.0}, wrap_requests=wrap_requests)
    assert sidecar.wait_for(lambda s: len(s.attempts) >= 1)
    # Waiting for that post would hold the exit 600 s.
    assert sink.end_input(timeout=60) == 0, sink.stderr()
    assert sidecar.attempts == [b"[]"]
    assert not sink.lines_with(END_LOST)


@pytest.mark.parametrize("wrap_requests", [False, True], ids=["c++", "requests"])
def test_a_last_post_after_an_outage_says_it_went_through(raw_sidecar, start_sink, wrap_requests):
    sidecar = raw_sidecar(answer=503)
    sink = start_sink(sidecar, wrap_requests=wrap_requests)
    sink.add(0, 10)
    # Retried after 0.5, 1 and 2 s: the next retry is 4 s away when the process ends.
    assert sidecar.wait_for(lambda s: len(s.attempts) >= 4, timeout=30)
    sidecar.answer = "ok"
    assert sink.end_input(timeout=60) == 0, sink.stderr()
    sidecar.wait_for(lambda s: len(s.entries()) >= 10)  # it records a post once its reply is out
    assert numbers(sidecar.entries()) == list(range(10))
    assert len(sink.lines_with(FAILURE)) == 1
    assert "0 waiting entries were dropped meanwhile" in sink.lines_with(RECOVERY)[-1]


@pytest.mark.parametrize("answers, sig", [(True, signal.SIGTERM), (True, signal.SIGINT), (True, signal.SIGHUP),
                                          (False, signal.SIGTERM)],
                         ids=["sigterm", "sigint", "sighup", "sigterm-sidecar-never-answers"])
def test_entry_program_stopped_by_a_signal_posts_what_waits(answers, sig):
    from simfixtures import SimProcess

    from kavrel.grpc.server import simgateway
    from kavrel.proto.kavrel.v1 import main_pb2_grpc

    action = simgateway.Serializer.serialize(1)
    expected = [("Make", "req"), ("Make", "res"), ("Reset", "req"), ("Reset", "res")] + [
        ("Step", "req"), ("Step", "res")] * 3
    with Sidecar(delay=0 if answers else 600) as sidecar, SimProcess(
            "sims.line:LineSim", historian=True, env=sidecar.env()) as proc:
        if answers:
            new_post(sidecar, timeout=30)  # the calls below come just after a timed post
        with grpc.insecure_channel(proc.address) as channel:
            stub = main_pb2_grpc.KavrelStub(channel)
            stub.Make(pb.MakeRequest(envId="line-v0"))
            stub.Reset(pb.ResetRequest())
            assert len(list(stub.Step(iter([pb.StepRequest(action=action)] * 3)))) == 3
        # At once, as the kit stops the simulators it launched; a silent sidecar holds the end one post deadline.
        assert proc.stop(sig, timeout=60) == 0, proc.output()
        events = [json.loads(entry["event"]) for entry in sidecar.entries()]
    lost = [line for line in proc.stderr_lines if END_LOST in line]
    if answers:
        assert [(e["method"], e["category"]) for e in events] == expected
        assert not lost
    else:
        assert events == [] and len(lost) == 1 and f"Dropped {len(expected)} " + END_LOST in lost[0]
