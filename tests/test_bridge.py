"""The coroutine bridge's entry points (send, throw, close, __next__, the async
generator's awaitables) when an exception is thrown in and handled below, each
case in its own interpreter so that a crash fails only that case."""
import os
import subprocess
import sys

import pytest

import bridge_cases

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("case", sorted(bridge_cases.CASES))
def test_bridge_case(case):
    proc = subprocess.run([sys.executable, os.path.join(HERE, "bridge_cases.py"), case],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), (
        f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}")
