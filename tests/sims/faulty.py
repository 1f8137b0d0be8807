"""FaultySim: RecorderSim that fails on purpose once it has answered a number
of steps, as KAVREL_TEST_FAULT says: "raise:N" raises in the (N+1)th Step,
"freeze:N" never answers it, "exit:N" ends the simulator's process there,
"frame:N" answers it with a camera frame (6.2 MB) for an observation.
Every Step is announced ("record Step <n>") so tests can act mid-training."""

import asyncio
import os

import numpy as np

from sims.recorder import RecorderSim, _record


class FaultySim(RecorderSim):
    def __init__(self):
        super().__init__()
        kind, _, count = os.environ.get("KAVREL_TEST_FAULT", "none:0").partition(":")
        self.fault, self.fault_after, self.answered = kind, int(count or 0), 0

    async def Step(self, action):
        if self.fault != "none" and self.answered >= self.fault_after:
            if self.fault == "raise":
                raise RuntimeError("the simulated cart left the track")
            if self.fault == "freeze":
                await asyncio.Event().wait()
            if self.fault == "exit":
                os._exit(3)
            if self.fault == "frame":
                observation, *rest = await super().Step(action)
                return (np.zeros((1080, 1920, 3), np.uint8), *rest)
        self.answered += 1
        if self.answered % 100 == 0:
            _record("Step", self.answered)
        return await super().Step(action)
