import subprocess
import sys
import threading

import pytest

from kavrel.utils import logger as logger_util


@pytest.mark.parametrize(
    "tags, shown",
    [(None, None), (["sim-1"], "[sim-1]"), (["env", "extra"], "[env]"), ("skill-a", "[skill-a]"), ([], None)],
)
def test_one_line_per_call_with_first_tag(capsys, tags, shown):
    log = logger_util.get_logger("kavrel.test")
    if tags is None:
        log.log("Plain message.")
    else:
        log.log("Plain message.", tags)
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1
    assert "kavrel.test" in lines[0] and lines[0].endswith("Plain message.")
    if shown:
        assert shown in lines[0]
    else:
        assert "[" not in lines[0]


def test_concurrent_calls_never_interleave(capsys):
    log = logger_util.get_logger("kavrel.threads")

    def work(i):
        for j in range(200):
            log.log(f"thread {i} line {j}", [f"t{i}"])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1600
    assert all(line.count("kavrel.threads") == 1 for line in lines)


def test_lines_reach_the_process_standard_error():
    script = "from kavrel.utils import logger; logger.get_logger('kavrel.sub').log('to stderr', ['x'])"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.stdout == "" and proc.stderr.endswith("kavrel.sub [x] to stderr\n")
