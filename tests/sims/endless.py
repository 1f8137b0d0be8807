"""EndlessSim: LineSim whose Step never ends an episode, while Make declares
a time limit of `max_episode_steps` (7; none when it is None). With
`terminate_at` set, the step of that number in an episode terminates it."""

from gymnasium.envs.registration import EnvSpec

from sims.line import LineSim


class EndlessSim(LineSim):
    max_episode_steps = 7
    terminate_at = None

    async def Make(self, env_id):
        self.calls.append(("Make", env_id))
        return EnvSpec(id=env_id or "Endless-v0", max_episode_steps=self.max_episode_steps)

    async def Step(self, action):
        self.calls.append(("Step", action))
        self.steps += 1
        terminated = self.steps == self.terminate_at
        return self._obs(), 0.0, terminated, False, {"steps": self.steps}


class UnlimitedSim(EndlessSim):
    max_episode_steps = None


class TerminatingSim(EndlessSim):
    terminate_at = 7  # on the limit's own step


class EarlySim(EndlessSim):
    terminate_at = 3
