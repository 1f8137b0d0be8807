import os
import signal
import sys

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

    settings = {"num_cpus": 4, "include_dashboard": False, "configure_logging": False,
                "object_store_memory": OBJECT_STORE_BYTES, **options}
    try:
        ray.init(**settings)
    except RuntimeError as e:
        # A Ray restarted in the same process under load has once failed to
        # bring its GCS up ("Failed to start GCS"); a second start works.
        if "GCS" not in str(e):
            raise
        ray.shutdown()
        ray.init(**settings)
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


@pytest.fixture(autouse=True)
def process_hooks():
    """Training runs (and tests that play one) replace the SIGINT, SIGTERM and
    SIGHUP handlers and the exception hook of the process: give pytest its own
    back after every test."""
    handlers = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    hook = sys.excepthook
    yield
    for sig, handler in handlers.items():
        signal.signal(sig, handler)
    sys.excepthook = hook
    ending = sys.modules.get("kavrel.ray.ending")
    if ending is not None:  # a run a failed test left open, an error a test left to report
        ending.run_state = ending.pending_report = None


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


# The longest tests (pytest --durations), by name without parameters: under
# pytest-xdist they are handed out first, so a parallel run does not end on
# one of them started last (make test hands out one test at a time).
LONGEST = (
    "test_agent.py::test_end_to_end_with_real_trainers",
    "test_training.py::test_selector_trainer_over_two_trained_skills",
    "test_stack.py::test_ppo_iteration_checkpoint_and_policy",
    "test_agent.py::test_a_second_run_continues_the_curriculum",
    "test_training.py::test_how_a_training_run_ends",
    "test_training.py::test_what_ends_a_run_is_named_on_its_last_line",
    "test_training.py::test_a_signal_to_the_process_group_ends_the_run",
    "test_training.py::test_a_registry_that_stops_slowly_is_waited_for_while_ray_lives",
    "test_training.py::test_every_environment_starts_on_its_skills_task",
    "test_training.py::test_evaluation_runs_on_the_scenario_being_trained",
    "test_training.py::test_checkpoint_loads_and_acts_in_a_fresh_process",
    "test_training.py::test_train_batch_longer_than_rllibs_sample_timeout_still_trains",
    "test_training.py::test_skill_trainer_runs_the_curriculum",
    "test_training.py::test_a_box_action_policy_acts_within_bounds_once_unsquashed",
    "test_training.py::test_observation_check_switched_off_before_train_reaches_every_environment",
    "test_training.py::test_learner_threads_fit_the_cpus_it_was_given",
    "test_training.py::test_curriculum_never_passes_a_scenario_on_an_earlier_ones_episodes",
    "test_agent.py::test_invalid_graph_names_its_cause",
    "test_agent.py::test_training_order_and_validation",
)


def pytest_collection_modifyitems(config, items):
    if os.environ.get("PYTEST_XDIST_WORKER"):  # every worker orders its collection alike
        rank = {name: i for i, name in enumerate(LONGEST)}
        items.sort(key=lambda item: rank.get(item.nodeid.split("[")[0].split("/")[-1], len(LONGEST)))
