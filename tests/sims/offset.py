"""OffsetSim: LineSim that numbers its cells from 5, as its Discrete(5,
start=5) observation space says, in Reset only: Step forgets the offset, so
every Step observation (0..4) does not fit the space. gymnasium's `contains`,
and so the environment's observation check, refuses them; RLlib checks one
observation in a hundred (a worker's first is a Reset's) and one-hot encodes
0..4 as if they were 5..9, so a run that shows each worker fewer than a
hundred observations trains on them without a word."""

import gymnasium as gym

from sims.line import LineSim


class OffsetSim(LineSim):
    async def ObservationSpaceInfo(self):
        await super().ObservationSpaceInfo()
        return gym.spaces.Discrete(self.size, start=5)

    def _obs(self):
        return int(self.pos)

    async def Reset(self):
        cell, info = await super().Reset()
        return cell + 5, info
