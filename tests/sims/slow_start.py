"""A simulator module that takes long to load (see sims.slow)."""

import time

print("loading", flush=True)
for _ in range(6000):
    time.sleep(0.01)

from sims.line import LineSim  # noqa: E402,F401
