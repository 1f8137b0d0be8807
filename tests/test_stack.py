"""The pinned Ray/RLlib stack does what the kit relies on: the old API stack's
builder calls, task-settable environments, hist_stats, checkpoints and
policies restored from them, multi-agent environments."""
import gymnasium as gym
import numpy as np
import pytest
from ray.rllib.algorithms.callbacks import DefaultCallbacks
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.env.apis.task_settable_env import TaskSettableEnv
from ray.rllib.env.multi_agent_env import make_multi_agent
from ray.rllib.policy.policy import Policy, PolicySpec
from ray.tune.registry import register_env


class Corridor(TaskSettableEnv):
    def __init__(self, config=None):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.task = 0
        self.t = 0

    def reset(self, *, seed=None, options=None):
        self.t = 0
        return np.zeros(2, np.float32), {}

    def step(self, action):
        self.t += 1
        return np.zeros(2, np.float32), float(action), self.t >= 10, False, {}

    def get_task(self):
        return self.task

    def set_task(self, task):
        self.task = task


class Callbacks(DefaultCallbacks):
    pass


def next_task(train_results, task_settable_env, env_ctx):
    return task_settable_env.get_task() + 1


@pytest.fixture(scope="module")
def algo(ray_local, tmp_path_factory):
    register_env("stack_corridor", lambda cfg: Corridor(cfg))
    config = (
        PPOConfig()
        .rollouts(num_rollout_workers=1)
        .resources(num_gpus=0)
        .environment(env="stack_corridor", env_config={"kavrel": {"id": "c"}}, env_task_fn=next_task)
        .evaluation(evaluation_num_workers=1, evaluation_interval=1)
        .callbacks(Callbacks)
        .training(train_batch_size=100, sgd_minibatch_size=50, num_sgd_iter=1)
    )
    algo = config.build()
    yield algo
    algo.stop()


def test_ppo_iteration_checkpoint_and_policy(algo, tmp_path):
    result = algo.train()
    assert result["training_iteration"] == 1
    assert len(result["hist_stats"]["episode_reward"]) > 0
    saved = algo.save(str(tmp_path))
    path = saved.checkpoint.path  # a result object, not the directory text
    policy = Policy.from_checkpoint(path + "/policies/default_policy/")
    out = policy.compute_single_action(np.zeros(2, np.float32))
    assert isinstance(out, tuple) and int(out[0]) in (0, 1)


def test_multi_agent_environment(ray_local):
    register_env("stack_multi", lambda cfg: make_multi_agent(lambda c: Corridor(c))({"num_agents": 2}))
    config = (
        PPOConfig()
        .rollouts(num_rollout_workers=0)
        .environment(env="stack_multi")
        .multi_agent(
            policies={"p0": PolicySpec(), "p1": PolicySpec()},
            policy_mapping_fn=lambda agent_id, *args, **kwargs: f"p{agent_id}",
        )
        .training(train_batch_size=100, sgd_minibatch_size=50, num_sgd_iter=1)
    )
    algo = config.build()
    try:
        result = algo.train()
        assert "policy_p0_reward" in result["hist_stats"]
    finally:
        algo.stop()
