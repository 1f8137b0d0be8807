"""Simulators for shutdown tests.

SlowStepSim: LineSim whose steps take longer than the entry program's stop
grace; each prints "step started" when it begins waiting.

Importing `sims.slow_start` prints "loading" and then waits: a simulator
module that is still being loaded.
"""

import asyncio

from sims.line import LineSim


class SlowStepSim(LineSim):
    async def Step(self, action):
        print("step started", flush=True)
        await asyncio.sleep(5)
        return await super().Step(action)


class PausedStepSim(LineSim):
    """Steps of 10 ms: a rollout fragment of a few hundred steps takes seconds."""

    async def Step(self, action):
        await asyncio.sleep(0.01)
        return await super().Step(action)
