"""RecorderSim: LineSim that announces the calls a trainer makes on it, one
line each on standard output ("record <call> <detail>"), so tests can follow a
simulator served in another process. A reset announces the starting cell and
the reward function it starts the episode with. Short episodes keep training
quick."""

import json

from sims.line import LineSim, _start_cell


def _record(*words):
    print("record", *words, flush=True)


class RecorderSim(LineSim):
    max_steps = 8

    async def Make(self, env_id):
        _record("Make", env_id)
        return await super().Make(env_id)

    async def Reset(self):
        result = await super().Reset()
        _record("Reset", self.start, json.dumps(self.reward_func))
        return result

    async def SetScenario(self, scenario):
        _record("SetScenario", _start_cell(scenario, None))
        await super().SetScenario(scenario)

    async def SetRewardFunc(self, reward_func):
        await super().SetRewardFunc(reward_func)
        _record("SetRewardFunc", reward_func.value.value)

    async def Close(self):
        _record("Close")
        await super().Close()
