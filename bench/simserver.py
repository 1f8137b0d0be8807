"""A simulator class served by the kit's entry program in a child process on
127.0.0.1, for the benches. The class is named "module:Class" with its module
in bench/."""
import os
import re
import subprocess
import sys
import functools
import threading

BENCH = os.path.dirname(os.path.abspath(__file__))


def start(target):
    """Starts `kavrel-sim target` (no historian, its log off) on a free port;
    returns the process and its "host:port" once it serves."""
    path = os.pathsep.join(p for p in (BENCH, os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, PYTHONPATH=path, KAVREL_LOG="0")
    cmd = [sys.executable, "-c", "from kavrel.grpc.server.simmain import main; main()", target,
           "--host", "127.0.0.1", "--port", "0", "--no-historian"]
    proc = subprocess.Popen(cmd, env=env, cwd=BENCH, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:  # the crash hook prints a line of its own first
        found = re.search(r"serving \S+ on (\S+:\d+)$", line.strip())
        if found:
            # Whatever it prints later must not fill the pipe and stall it.
            threading.Thread(target=proc.stdout.read, daemon=True).start()
            return proc, found.group(1)
    proc.kill()
    proc.wait()
    raise RuntimeError("kavrel-sim did not start serving " + target)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@functools.cache
def idle_base():
    """A ServerKavrel base answering, with nothing, the operations that no bench
    times (Close, SetScenario, GetScenario, SetRewardFunc); a bench's
    simulator adds the rest."""
    from kavrel.grpc.server.simbase import ServerKavrel

    class IdleOps(ServerKavrel):
        async def Close(self):
            pass

        async def SetScenario(self, scenario):
            pass

        async def GetScenario(self):
            return None

        async def SetRewardFunc(self, reward_func):
            pass

    return IdleOps
