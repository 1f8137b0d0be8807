import os

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# Ray workers must import test modules that define environments and classes
# shipped to them by reference; they inherit this from the driver.
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, os.environ.get("PYTHONPATH")) if p)
os.environ.setdefault("RAY_DEDUP_LOGS", "0")

# Each test process (a pytest worker) may run a local Ray of its own: a small
# object store each, not Ray's share of the machine's memory.
OBJECT_STORE_BYTES = 256 * 2**20


def init_local_ray(**options):
    """Start the tests' local Ray; `options` go to ray.init (e.g. a runtime_env
    for tests whose actors need variables of their own)."""
    import ray

    ray.init(**{"num_cpus": 4, "include_dashboard": False, "configure_logging": False,
                "object_store_memory": OBJECT_STORE_BYTES, **options})
    return ray


@pytest.fixture(scope="session")
def ray_local():
    """One local Ray for the whole test session. A module that restarts Ray
    with options of its own must request this fixture first and bring the
    plain Ray back with init_local_ray() when it is done."""
    import ray

    if not ray.is_initialized():
        init_local_ray()
    yield ray
    ray.shutdown()


@pytest.fixture
def served_sim():
    """sims.line.LineSim served in this process on 127.0.0.1, publisher off
    (simfixtures.ServedSim: .address, .stub, .servicer, .sim, .run)."""
    from simfixtures import ServedSim
    from sims.line import LineSim

    with ServedSim(LineSim) as served:
        yield served


@pytest.fixture
def sim_process():
    """sims.line:LineSim served by the entry program in a subprocess, publisher
    off (simfixtures.SimProcess: .address, .port, .stop(), output lines)."""
    from simfixtures import SimProcess

    with SimProcess("sims.line:LineSim") as proc:
        yield proc


@pytest.fixture
def small_ppo(monkeypatch):
    """Trainers build PPO with a train batch of 128 steps instead of 4000."""
    import ray.rllib.algorithms.ppo as ppo
    from smallppo import SmallPPOConfig

    monkeypatch.setattr(ppo, "PPOConfig", SmallPPOConfig)
