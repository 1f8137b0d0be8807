"""A simulator's declared time limit (`max_episode_steps` of its Make) ends
the environment's episodes there, as gymnasium's TimeLimit does: RLlib's old
stack never reads it."""
import pytest
import ray
from ray.tune.registry import register_env

from kavrel.ray.simenv import EnvKavrel

from simfixtures import ReadyRegistry, ServedSim
from sims.endless import EarlySim, EndlessSim, TerminatingSim, UnlimitedSim


def episode(env, cap=50):
    """(steps, terminated, truncated) of one episode, from a reset; `cap` steps at most."""
    env.reset()
    for steps in range(1, cap + 1):
        _, _, terminated, truncated, _ = env.step(1)
        if terminated or truncated:
            return steps, bool(terminated), bool(truncated)
    return cap, False, False


@pytest.mark.parametrize("sim, ends", [
    (EndlessSim, (7, False, True)),  # the limit's step reports truncated
    (TerminatingSim, (7, True, False)),  # terminated on that step: not truncated as well
    (EarlySim, (3, True, False)),
    (UnlimitedSim, (50, False, False)),  # no declared limit: nothing changes
])
def test_declared_time_limit_ends_episodes(sim, ends):
    with ServedSim(sim) as served:
        env = EnvKavrel(ReadyRegistry(served.address), "sim-00000000e1", {"id": "Endless-v0"})
        try:
            assert [episode(env) for _ in range(2)] == [ends, ends]
            # The count restarts at a reset in the middle of an episode.
            env.reset()
            for _ in range(5):
                env.step(1)
            assert episode(env) == ends
        finally:
            env.close()


def test_time_limit_ends_rllib_episodes(ray_local):
    """One short PPO iteration on the simulator: every episode RLlib records is
    as long as the declared limit."""
    from smallppo import SmallPPOConfig

    with ServedSim(EndlessSim) as served:
        address = served.address
        register_env("kavrel-endless",
                     lambda _: EnvKavrel(ReadyRegistry(address), "sim-00000000e2", {"id": "Endless-v0"}))
        config = (SmallPPOConfig().environment("kavrel-endless")
                  .rollouts(num_rollout_workers=0, rollout_fragment_length=64).resources(num_gpus=0))
        algo = config.build()
        try:
            result = algo.train()
        finally:
            algo.stop()
    lengths = result["hist_stats"]["episode_lengths"]
    assert lengths and set(lengths) == {EndlessSim.max_episode_steps}
