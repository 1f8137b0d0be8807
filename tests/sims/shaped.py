"""ShapedSim: LineSim whose observation space and observations a test sets on
the simulator object before an environment connects: `space` is what
ObservationSpaceInfo declares, `reset_observation` and `step_observation` what
Reset and Step return (LineSim's own while they are None)."""

from sims.line import LineSim


class ShapedSim(LineSim):
    def __init__(self):
        super().__init__()
        self.space = self.reset_observation = self.step_observation = None

    async def ObservationSpaceInfo(self):
        space = await super().ObservationSpaceInfo()
        return space if self.space is None else self.space

    async def Reset(self):
        observation, info = await super().Reset()
        return (observation if self.reset_observation is None else self.reset_observation), info

    async def Step(self, action):
        observation, *rest = await super().Step(action)
        return (observation if self.step_observation is None else self.step_observation, *rest)
