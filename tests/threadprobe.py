"""RLlib callbacks that note the torch thread count wherever a policy learns.
Workers import it by reference (tests/ is on their path); in the process that
learns, `SEEN` collects one count per learning step."""

import torch

from kavrel.ray.trainhooks import KavrelCallbacks

SEEN = []


class ThreadProbe(KavrelCallbacks):
    def on_learn_on_batch(self, *, policy, train_batch, result, **kwargs):
        SEEN.append(torch.get_num_threads())
