"""Cost of handing Step records to the step publisher, with the historian on
(posting to a sidecar stand-in in its own process, as a real sidecar is)
against off, in one run. Prints microseconds per record and the ratio."""
import os
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, TESTS)
os.environ.setdefault("KAVREL_LOG", "0")  # keep the statistics lines out of the figures

from fakes import free_port  # noqa: E402

from kavrel.grpc.server import eventsink  # noqa: E402
from kavrel.proto.kavrel.v1 import main_pb2 as pb  # noqa: E402

def step_records(n):
    """Request and response records as the servicer hands them in on Step."""
    obs = pb.DataType(string="x" * 64)
    for i in range(n // 2):
        yield {"method": "Step", "category": "req", "data": pb.StepRequest(action=pb.DataType(string=str(i)))}
        yield {"method": "Step", "category": "res",
               "data": pb.StepResponse(observation=obs, reward=float(i), terminated=False, truncated=False)}


def per_record(sink, n):
    records = list(step_records(n))
    for record in records[:1000]:
        sink.add_item(record)
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        for record in records:
            sink.add_item(record)
        best = min(best, (time.perf_counter() - t) / len(records))
    return best * 1e6


SIDECAR = """
import sys, time
from fakes import Sidecar
sidecar = Sidecar(int(sys.argv[1])).start()
print("ready", flush=True)
sys.stdin.read()
print(len(sidecar.entries()), flush=True)
"""


def main(n=20_000):
    port = free_port()
    sidecar = subprocess.Popen([sys.executable, "-c", SIDECAR, str(port)], cwd=TESTS, text=True,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert sidecar.stdout.readline().strip() == "ready"
    os.environ["DAPR_HTTP_PORT"] = str(port)
    off = per_record(eventsink.HistorianSink(is_enabled=False), n)
    on = per_record(eventsink.HistorianSink(is_enabled=True), n)
    time.sleep(3)  # let the backlog drain
    posted, _ = sidecar.communicate("", timeout=60)
    print(f"historian off: {off:.2f} us/record")
    print(f"historian on:  {on:.2f} us/record ({int(posted)} of {1000 + 5 * n} entries posted;"
          f" at most {eventsink.MAX_WAITING} entries and"
          f" {getattr(eventsink, 'MAX_WAITING_BYTES', float('inf')) / 2**20:.0f} MB wait)")
    print(f"ratio on/off:  {on / off:.2f} (difference {on - off:+.2f} us)")


if __name__ == "__main__":
    main()
