"""FlakySim: LineSim whose Reset and Step run a physics call in an executor
that fails, catch the failure and answer anyway: Reset returns at once, Step
awaits once more first. `failures` counts the failures caught."""

import asyncio

from sims.line import LineSim


def _physics():
    raise RuntimeError("physics diverged")


class FlakySim(LineSim):
    failures = 0

    async def Reset(self):
        try:
            await asyncio.get_running_loop().run_in_executor(None, _physics)
        except RuntimeError:
            FlakySim.failures += 1
        return await super().Reset()

    async def Step(self, action):
        try:
            await asyncio.get_running_loop().run_in_executor(None, _physics)
        except RuntimeError:
            FlakySim.failures += 1
            await asyncio.sleep(0)
        return await super().Step(action)
