"""Simulators of camera frames (1080x1920 RGB, uint8: 6.2 MB each).

CameraSim declares frames as its observations and actions; Step answers with
the frame it was sent, so one step carries a frame each way. FrameSim keeps
LineSim's small spaces but answers Reset with a frame and Step with the action
it was sent: its spaces cross any message limit, its frames may not."""

import gymnasium as gym
import numpy as np

from sims.line import LineSim

FRAME = (1080, 1920, 3)


def frame(value=0):
    return np.full(FRAME, value, np.uint8)


class FrameSim(LineSim):
    async def Reset(self):
        _, info = await super().Reset()
        return frame(7), info

    async def Step(self, action):
        return action, float(np.asarray(action).flat[0]), False, False, {"bytes": int(np.asarray(action).nbytes)}


class CameraSim(FrameSim):
    async def ObservationSpaceInfo(self):
        return gym.spaces.Box(0, 255, FRAME, np.uint8)

    async def ActionSpaceInfo(self):
        return gym.spaces.Box(0, 255, FRAME, np.uint8)
