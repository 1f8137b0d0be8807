"""PPO with a small train batch, so a test's training iteration takes a
fraction of a second. Workers import it by reference (tests/ is on their path)."""

from ray.rllib.algorithms.ppo import PPOConfig


class SmallPPOConfig(PPOConfig):
    def __init__(self, algo_class=None):
        super().__init__(algo_class=algo_class)
        self.training(train_batch_size=128, sgd_minibatch_size=64, num_sgd_iter=2)


class LongBatchPPOConfig(SmallPPOConfig):
    """A train batch of 800 steps: one fragment of it outlasts a short sample timeout."""

    def __init__(self, algo_class=None):
        super().__init__(algo_class=algo_class)
        self.training(train_batch_size=800)


class EarlyEvaluationPPOConfig(SmallPPOConfig):
    """Evaluates after every second iteration, on two episodes, instead of
    after every tenth on ten."""

    def evaluation(self, **kwargs):
        return super().evaluation(**{**kwargs, "evaluation_interval": 2, "evaluation_duration": 2})


class ShortRunPPOConfig(SmallPPOConfig):
    """A train batch of 32 steps and an evaluation of two episodes after every
    iteration: a run of one iteration shows RLlib fewer than a hundred
    observations per worker."""

    def __init__(self, algo_class=None):
        super().__init__(algo_class=algo_class)
        self.training(train_batch_size=32, sgd_minibatch_size=16)

    def evaluation(self, **kwargs):
        return super().evaluation(**{**kwargs, "evaluation_interval": 1, "evaluation_duration": 2})


class TinyPPOConfig(PPOConfig):
    """A train batch of 64 steps, one SGD pass and a small network: for the
    training scripts that tests run in processes of their own."""

    def __init__(self, algo_class=None):
        super().__init__(algo_class=algo_class)
        self.training(train_batch_size=64, sgd_minibatch_size=32, num_sgd_iter=1, model={"fcnet_hiddens": [8]})


class TinyEarlyEvaluationPPOConfig(TinyPPOConfig):
    """... evaluating after every second iteration, on two episodes."""

    def evaluation(self, **kwargs):
        return super().evaluation(**{**kwargs, "evaluation_interval": 2, "evaluation_duration": 2})
