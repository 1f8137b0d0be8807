"""PayingSim: RecorderSim whose scenario (its starting cell) decides what an episode
is worth. Started at cell 1 an episode lasts `long_steps` steps and pays
nothing; started anywhere else it ends after one step paying 10. No time limit
is declared."""

from gymnasium.envs.registration import EnvSpec

from sims.recorder import RecorderSim


class PayingSim(RecorderSim):
    long_steps = 300

    async def Make(self, env_id):
        return EnvSpec(id=env_id or "PayingSim-v0")

    async def Step(self, action):
        self.steps += 1
        if self.start == 1:
            return self._obs(), 0.0, self.steps >= self.long_steps, False, {}
        return self._obs(), 10.0, True, False, {}
