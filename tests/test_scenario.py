"""Scenarios: entries built from user dictionaries, sampling, dictionary forms,
equality, and reading scenarios back from the wire."""
import copy
import json
import pickle

import gymnasium as gym
import numpy as np
import pytest

from kavrel.agent.scenario.ChoiceScenario import ChoiceScenario
from kavrel.agent.scenario.FixedScenario import FixedScenario
from kavrel.agent.scenario.RangeScenario import RangeScenario
from kavrel.agent.scenario.Scenario import Scenario
from kavrel.proto.kavrel.v1 import main_pb2 as pb

BACKWARDS = "Space declaration is backwards! Please order values from least to greatest"
UNUSABLE_X = "Scenario variable 'x' cannot be sampled: "

from kavrel.utils.serializer import Serializer


@pytest.fixture
def seeded():
    """Seeds NumPy's global generator and gives back the seed."""
    state = np.random.get_state()
    np.random.seed(1234)
    yield 1234
    np.random.set_state(state)


# ---------------------------------------------------------------- building entries


def _check_range(entry, low, high):
    assert type(entry) is RangeScenario
    assert (entry.low, entry.high, entry.noise) == (low, high, 0.0)
    assert type(entry.low) is float and type(entry.high) is float
    assert isinstance(entry.space, gym.spaces.Box)
    assert entry.space.dtype == np.float32 and entry.space.shape == (1,)
    assert entry.space.low.tolist() == [low] and entry.space.high.tolist() == [high]


@pytest.mark.parametrize(
    "value, check",
    [
        ([0, 10], lambda e: _check_range(e, 0.0, 10.0)),
        ([5, 5], lambda e: _check_range(e, 5.0, 5.0)),
        ([-1.5, 2], lambda e: _check_range(e, -1.5, 2.0)),
        ([4], lambda e: type(e) is ChoiceScenario and e.options == 4 and e.space == gym.spaces.Discrete(4)),
        ([np.int64(3)], lambda e: type(e) is ChoiceScenario and e.options == 3 and type(e.options) is int),
        ("road", lambda e: type(e) is FixedScenario and e.space == "road"),
        (True, lambda e: type(e) is FixedScenario and e.space is True),
        (7, lambda e: type(e) is FixedScenario and e.space == 7),
        (1.5, lambda e: type(e) is FixedScenario and e.space == 1.5),
        (np.float64(2.5), lambda e: type(e) is FixedScenario and e.space == 2.5),
    ],
    ids=["range", "range-equal", "range-real", "choice", "choice-np-int", "text", "bool", "int", "real", "np-float64"],
)
def test_user_values_become_entries(value, check):
    scenario = Scenario({"x": value})
    assert list(scenario.state) == ["x"]
    assert check(scenario.state["x"]) is not False


CHOICE = "a choice needs a positive whole number of options, not "


@pytest.mark.parametrize(
    "value, why",
    [
        (None, "None of type NoneType"),
        ({"low": 0}, "{'low': 0} of type dict"),
        ((0, 10), "(0, 10) of type tuple"),
        (np.int64(3), "3 of type int64"),
        (np.float32(1.0), "1.0 of type float32"),
        (object, "<class 'object'> of type type"),
        ([], "a list of 0 items"),
        ([4, 7, 9], "a list of 3 items"),
        ([0], CHOICE + "0"),
        ([-1], CHOICE + "-1"),
        ([2.5], CHOICE + "2.5"),
        ([True], CHOICE + "True"),
        (["3"], CHOICE + "'3'"),
        (float("nan"), "a constant NaN"),
    ],
    ids=["none", "dict", "tuple", "np-int64", "np-float32", "object", "empty-list", "three-items", "choice-0",
         "choice-negative", "choice-real", "choice-bool", "choice-text", "nan"],
)
def test_values_the_trainer_cannot_sample_are_refused_by_name(value, why):
    with pytest.raises(ValueError) as info:
        Scenario({"a": 1, "x": value, "b": [3]})
    assert str(info.value).startswith(UNUSABLE_X + why)


@pytest.mark.parametrize("threshold", [float("nan"), float("inf"), "high", None, True, [1]])
def test_reward_threshold_must_be_a_finite_real(threshold):
    with pytest.raises(ValueError) as info:
        Scenario({"x": 1}, reward_threshold=threshold)
    assert str(info.value) == f"Scenario reward_threshold must be a finite real number, not {threshold!r}"
    for fine in (0, -2.5, np.float32(3.0), np.int64(4)):
        assert Scenario({"x": 1}, reward_threshold=fine).reward_threshold == fine


def test_entry_objects_are_kept_by_reference_in_user_order():
    own = RangeScenario(0, 1, noise=0.25)
    choice = ChoiceScenario(3)
    scenario = Scenario({"z": own, "y": "t", "c": choice, "a": [1, 2]}, noise=0.5, reward_threshold=0.75)
    assert list(scenario.state) == ["z", "y", "c", "a"]
    assert scenario.state["z"] is own and own.noise == 0.25
    assert scenario.state["c"] is choice
    assert (scenario.noise, scenario.reward_threshold, scenario.get_reward_threshold()) == (0.5, 0.75, 0.75)
    defaults = Scenario({})
    assert defaults.state == {} and defaults.noise == 0.0
    assert defaults.reward_threshold == 1 and type(defaults.reward_threshold) is int


def test_entry_constructors():
    entry = RangeScenario(high=True, low=0)
    assert (entry.low, entry.high, entry.noise) == (0.0, 1.0, 0.0)
    # No bound check on the entry itself: the scenario does it.
    assert RangeScenario(3, 1).space.low.tolist() == [3.0]
    fixed_value = [1, 2]
    assert FixedScenario(text=fixed_value).space is fixed_value
    assert ChoiceScenario(options=2).space == gym.spaces.Discrete(2)
    assert type(Scenario).__name__ == "type" and "Scenario" in str(type(Scenario({})))


# ---------------------------------------------------------------- errors


class Pairs:
    """A mapping-like input whose item pairs may repeat a key."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


@pytest.mark.parametrize(
    "input_dict, error, text",
    [
        ({"x": [10, 0]}, Exception, BACKWARDS + " (scenario variable 'x': [10, 0])"),
        ({"x": [0.5, -0.5]}, Exception, BACKWARDS + " (scenario variable 'x': [0.5, -0.5])"),
        (Pairs([("x", 1), ("x", 2)]), Exception, "Multiple definitions for keyed entry"),
        ({"x": []}, ValueError, None),
        ({"x": ["a", 1]}, TypeError, None),
        ({"x": ["a", "b"]}, TypeError, None),  # texts compare, then the entry refuses them
        (None, AttributeError, None),
        (Pairs([("x", 1, 2)]), ValueError, "too many values to unpack (expected 2)"),
        (Pairs([("x",)]), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (Pairs([5]), TypeError, "cannot unpack non-iterable int object"),
        ({"x": [0]}, ValueError, UNUSABLE_X + CHOICE + "0"),
    ],
    ids=["backwards", "backwards-real", "repeated", "empty-list", "uncomparable", "texts", "none",
         "too-many", "too-few", "not-a-pair", "no-options"],
)
def test_construct_errors_leave_state_unchanged(input_dict, error, text):
    with pytest.raises(error) as info:
        Scenario(input_dict)
    if text is not None:
        assert str(info.value) == text
    if error is Exception:
        assert type(info.value) is Exception
    scenario = Scenario({"kept": 1})
    kept = scenario.state
    with pytest.raises(error):
        scenario.construct_gym_space(input_dict)
    assert scenario.state is kept and list(kept) == ["kept"]


def test_construct_gym_space_replaces_state():
    scenario = Scenario({"a": 1})
    assert scenario.construct_gym_space({"b": [1, 2]}) is None
    assert list(scenario.state) == ["b"]


@pytest.mark.parametrize("low, high", [("a", 1), (None, 1), (0, [1]), (0, "1")])
def test_range_bounds_must_be_reals(low, high):
    with pytest.raises(TypeError):
        RangeScenario(low, high)


def test_call_errors():
    with pytest.raises(TypeError):
        RangeScenario(0)
    with pytest.raises(TypeError):
        ChoiceScenario(3, 4)
    with pytest.raises(TypeError):
        FixedScenario(value=1)
    with pytest.raises(TypeError):
        Scenario()
    with pytest.raises(TypeError):
        RangeScenario(0, 1).from_dict()
    with pytest.raises(KeyError):
        Scenario({"a": 1}).sample_sub_space("b")


def test_bad_noise_fails_at_the_first_range_draw(seeded):
    with pytest.raises(ValueError):
        RangeScenario(0, 1, noise=-1.0).sample()
    scenario = Scenario({"t": "text", "x": [0, 1]}, noise=-0.5)
    assert scenario.sample_sub_space("t") == "text"
    with pytest.raises(ValueError):
        scenario.sample()


# ---------------------------------------------------------------- sampling


def _box_draws(low, high, seed, n):
    box = gym.spaces.Box(low=float(low), high=float(high), dtype=np.float32, seed=seed)
    return [box.sample() for _ in range(n)]


def test_range_entry_sample_is_noise_then_box(seeded):
    entry = RangeScenario(0, 10, noise=0.5)
    entry.space.seed(7)
    got = [entry.sample() for _ in range(3)]

    np.random.seed(seeded)
    want = [box + np.random.normal(0, 0.5) for box in _box_draws(0, 10, 7, 3)]
    for g, w in zip(got, want):
        assert g.dtype == np.float32 and g.shape == (1,)
        np.testing.assert_array_equal(g, w)
    # The noise may carry a draw outside the bounds; nothing clips it.
    wide = RangeScenario(0, 1, noise=100.0)
    assert any(not 0 <= wide.sample()[0] <= 1 for _ in range(20))


def test_range_entry_without_noise_stays_in_bounds(seeded):
    entry = RangeScenario(0, 1)
    for _ in range(50):
        assert 0 <= entry.sample()[0] <= 1
    np.testing.assert_array_equal(RangeScenario(2, 2).sample(), np.array([2.0], dtype=np.float32))


def test_scenario_sample_draw_order(seeded):
    # Per range variable: the scenario's noise, then the entry's noise, then
    # the entry's box; other kinds draw nothing from the global generator.
    x = RangeScenario(0, 1, noise=2.0)
    y = RangeScenario(-5, 5, noise=0.0)
    scenario = Scenario({"x": x, "c": [3], "f": "fixed", "y": y}, noise=0.3)
    x.space.seed(11)
    y.space.seed(12)
    scenario.state["c"].space.seed(13)
    got = scenario.sample()
    after = np.random.random()

    np.random.seed(seeded)
    (bx,), (by,) = _box_draws(0, 1, 11, 1), _box_draws(-5, 5, 12, 1)
    sx = np.random.normal(0, 0.3)
    want_x = (bx + np.random.normal(0, 2.0)) + sx
    sy = np.random.normal(0, 0.3)
    want_y = (by + np.random.normal(0, 0.0)) + sy
    assert list(got) == ["x", "c", "f", "y"]
    np.testing.assert_array_equal(got["x"], want_x)
    np.testing.assert_array_equal(got["y"], want_y)
    assert got["c"] == gym.spaces.Discrete(3, seed=13).sample()
    assert got["f"] == "fixed"
    assert got["x"].dtype == np.float32
    assert after == np.random.random()


def test_zero_noise_draws_are_still_made(seeded):
    entry = RangeScenario(0, 1)
    entry.space.seed(3)
    got = Scenario({"x": entry}).sample_sub_space("x")
    np.testing.assert_array_equal(got, _box_draws(0, 1, 3, 1)[0])
    after = np.random.random()
    np.random.seed(seeded)
    np.random.normal(0, 0.0), np.random.normal(0, 0.0)
    assert after == np.random.random()


def test_module_attributes_replaced_after_import_are_used(monkeypatch):
    import kavrel.agent.scenario.RangeScenario as range_module
    import kavrel.agent.scenario.Scenario as scenario_module

    scales = []

    class Random:
        @staticmethod
        def normal(mean, scale):
            scales.append(scale)
            return 100.0

    fake_np = type("FakeNumpy", (), {"random": Random, "float32": np.float32})
    entry = RangeScenario(1, 1, noise=2.0)
    monkeypatch.setattr(range_module, "np", fake_np)
    monkeypatch.setattr(scenario_module, "np", fake_np)
    got = Scenario({"x": entry}, noise=0.5).sample()["x"]
    assert scales == [0.5, 2.0]
    np.testing.assert_array_equal(got, [201.0])

    class Kept(RangeScenario):
        pass

    monkeypatch.setattr(scenario_module, "RangeScenario", Kept)
    assert type(Scenario({"x": [0, 1]}).state["x"]) is Kept


def test_choice_and_fixed_samples():
    choice = ChoiceScenario(3)
    choice.space.seed(21)
    reference = gym.spaces.Discrete(3, seed=21)
    assert [choice.sample() for _ in range(20)] == [reference.sample() for _ in range(20)]
    assert {ChoiceScenario(3).sample() for _ in range(60)} <= {0, 1, 2}
    assert {ChoiceScenario(1).sample() for _ in range(10)} == {0}

    held = [1, 2]
    fixed = FixedScenario(held)
    assert fixed.sample() is held
    held.append(3)
    assert Scenario({"f": fixed}).sample() == {"f": [1, 2, 3]}


def test_samples_are_independent(seeded):
    scenario = Scenario({"x": [0, 1], "c": [1000]})
    first, second = scenario.sample(), scenario.sample()
    assert first["x"][0] != second["x"][0]
    assert Scenario({}).sample() == {}


def test_items_prints_one_sample_and_returns_another(seeded, capsys):
    scenario = Scenario({"x": [0, 1], "t": "road"}, noise=0.1)
    scenario.state["x"].space.seed(5)
    returned = scenario.items()
    lines = capsys.readouterr().out.splitlines()

    np.random.seed(seeded)
    boxes = _box_draws(0, 1, 5, 2)
    s1 = np.random.normal(0, 0.1)
    shown = (boxes[0] + np.random.normal(0, 0.0)) + s1
    s2 = np.random.normal(0, 0.1)
    again = (boxes[1] + np.random.normal(0, 0.0)) + s2
    assert lines == [f"x {shown}", "t road"]
    np.testing.assert_array_equal(returned["x"], again)
    assert returned["t"] == "road"


def test_unknown_state_values_sample_as_themselves():
    scenario = Scenario({})
    scenario.state["odd"] = None
    scenario.state["n"] = 3
    assert scenario.sample() == {"odd": None, "n": 3}


@pytest.mark.parametrize(
    "value, low, high",
    [([3], 3, 3), ([1, 2], 1, 2), ([1, 2, 9], 1, 1), ([False, True], 0, 1), (4, 4, 4), (2.5, 2.5, 2.5), (True, 1, 1)],
)
def test_process_value_boxes(value, low, high):
    box = Scenario.process_value(value)
    assert isinstance(box, gym.spaces.Box)
    assert box.shape == (1,) and box.dtype == np.float32
    assert box.low.tolist() == [low] and box.high.tolist() == [high]


def test_process_value_others():
    assert Scenario.process_value("text") == "text"
    assert Scenario.process_value(None) is None
    assert Scenario.process_value((1, 2)) is None
    with pytest.raises(Exception) as info:
        Scenario.process_value([2, 1])
    assert type(info.value) is Exception and str(info.value) == BACKWARDS
    with pytest.raises(IndexError):
        Scenario.process_value([])


# ---------------------------------------------------------------- dictionary forms


@pytest.mark.parametrize(
    "entry, form, blank",
    [
        (RangeScenario(1, 5), {"low": 1.0, "high": 5.0, "noise": 0.0, "shape": 1}, RangeScenario(-3, -2)),
        (RangeScenario(-2.5, 7, noise=0.3), {"low": -2.5, "high": 7.0, "noise": 0.3, "shape": 1}, RangeScenario(0, 1)),
        (ChoiceScenario(3), {"options": 3}, ChoiceScenario(9)),
        (FixedScenario("road"), {"constant": "road"}, FixedScenario(0)),
        (FixedScenario([1, 2]), {"constant": [1, 2]}, FixedScenario(None)),
    ],
    ids=["range", "range-noise", "choice", "fixed-text", "fixed-list"],
)
def test_to_dict_reads_back_through_from_dict(entry, form, blank):
    assert entry.to_dict() == form
    assert list(entry.to_dict()) == list(form)
    assert entry.to_dict() is not entry.to_dict()
    assert blank.from_dict(entry.to_dict()) is None
    assert blank == entry and blank.to_dict() == form
    # The space follows the new values.
    if isinstance(blank, RangeScenario):
        assert blank.space.low.tolist() == [form["low"]] and blank.space.high.tolist() == [form["high"]]
    if isinstance(blank, ChoiceScenario):
        assert blank.space.n == form["options"]
    # Through JSON text too, as the skills' dictionary forms travel.
    again = copy.deepcopy(blank)
    again.from_dict(json.loads(json.dumps(entry.to_dict())))
    assert again == entry


def test_from_dict_keys_and_failures():
    fixed = FixedScenario(1)
    fixed.from_dict({"value": 2})
    assert fixed.space == 2
    fixed.from_dict({"value": 3, "constant": 4})
    assert fixed.space == 4

    rng = RangeScenario(0, 1, noise=0.2)
    rng.from_dict({"low": 2, "high": 3})
    assert (rng.low, rng.high, rng.noise) == (2.0, 3.0, 0.2)

    for entry, bad, error in [
        (FixedScenario(1), {}, KeyError),
        (RangeScenario(0, 1, noise=0.2), {"low": 5}, KeyError),
        (RangeScenario(0, 1, noise=0.2), {"low": "a", "high": 1, "noise": 1.0}, TypeError),
        (ChoiceScenario(3), {}, KeyError),
        (ChoiceScenario(3), {"options": 0}, AssertionError),
    ]:
        before = entry.to_dict()
        space = entry.space
        with pytest.raises(error):
            entry.from_dict(bad)
        assert entry.to_dict() == before and entry.space is space


def test_scenario_to_json():
    own = RangeScenario(0, 2, noise=0.4)
    scenario = Scenario({"b": [3], "a": own, "t": "x"})
    assert scenario.to_json() == {"b": {"options": 3}, "a": own.to_dict(), "t": {"constant": "x"}}
    assert list(scenario.to_json()) == ["b", "a", "t"]
    assert Scenario({}).to_json() == {}
    scenario.state["odd"] = None
    with pytest.raises(AttributeError):
        scenario.to_json()


def test_copies_keep_entries():
    scenario = Scenario({"x": RangeScenario(0, 2, noise=0.4), "c": [3], "t": "x"}, noise=0.1, reward_threshold=5)
    for copied in (pickle.loads(pickle.dumps(scenario)), copy.deepcopy(scenario)):
        assert copied == scenario and scenario == copied
        assert [type(e) for e in copied.state.values()] == [RangeScenario, ChoiceScenario, FixedScenario]
        assert (copied.noise, copied.reward_threshold, copied.state["x"].noise) == (0.1, 5, 0.4)


# ---------------------------------------------------------------- equality


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (RangeScenario(0, 1, noise=0.1), RangeScenario(0, 1, noise=0.9), True),
        (RangeScenario(0, 1), RangeScenario(0, 2), False),
        (RangeScenario(0, 1), RangeScenario(1, 1), False),
        (ChoiceScenario(3), ChoiceScenario(3), True),
        (ChoiceScenario(3), ChoiceScenario(4), False),
        (FixedScenario(1), FixedScenario(1.0), True),
        (FixedScenario("a"), FixedScenario("b"), False),
        (FixedScenario(0), RangeScenario(0, 1), False),
    ],
)
def test_entry_equality(a, b, equal):
    assert bool(a == b) is equal
    assert bool(a != b) is (not equal)


def test_entry_equality_reads_the_other_side():
    with pytest.raises(AttributeError):
        RangeScenario(0, 1) == FixedScenario(0)
    with pytest.raises(AttributeError):
        ChoiceScenario(2) == None  # noqa: E711
    # high is read only when the lows agree
    class LowOnly:
        low = 5.0
    assert (RangeScenario(0, 1) == LowOnly()) is False


@pytest.mark.parametrize("obj", [RangeScenario(0, 1), ChoiceScenario(2), FixedScenario(1), Scenario({})])
def test_unhashable(obj):
    with pytest.raises(TypeError):
        hash(obj)
    with pytest.raises(TypeError):
        {obj}


def test_scenario_equality():
    a = Scenario({"x": [0, 1]})
    b = Scenario({"y": "t", "x": [0, 1]}, noise=0.5, reward_threshold=9)
    assert a == b and not a != b
    assert b != a and not b == a  # one-sided: only the left side's keys count
    assert Scenario({"x": [0, 1], "y": "t"}) == b
    assert Scenario({"x": [0, 2]}) != b
    assert Scenario({"x": "t"}) != Scenario({"x": "u"})
    assert Scenario({}) == b
    with pytest.raises(AttributeError):
        Scenario({"x": [0, 1]}) == Scenario({"x": "t"})  # a range read against a fixed entry


@pytest.mark.parametrize("other", [None, 3, "text", object(), pb.Scenario(), pb.GetScenarioResponse()])
@pytest.mark.parametrize("mine", [{"x": [0, 1]}, {}], ids=["vars", "empty"])
def test_scenario_compared_with_objects_without_state(mine, other):
    scenario = Scenario(mine)
    assert scenario.__eq__(other) is NotImplemented
    assert (scenario == other) is False and (other == scenario) is False
    assert scenario != other and other != scenario


def test_task_check_of_a_wire_response():
    # The check a training iteration makes before it hands a new task over.
    current = pb.GetScenarioResponse()
    for new in (Scenario({"x": [0, 1]}), Scenario({})):
        assert current != new


# ---------------------------------------------------------------- reading from the wire


def _space(**member):
    return pb.Space(**member)


def _box(low, high):
    return _space(box=pb.SpaceBox(low=pb.SpaceBoxBound(values=[low]), high=pb.SpaceBoxBound(values=[high]),
                                  shape=[1, 1]))


def _const(**value):
    return _space(constant=pb.SpaceConstant(constant=pb.DataType(**value)))


def _wire(spaces):
    """A SetScenarioRequest as a simulator receives it, through its bytes."""
    request = pb.SetScenarioRequest(scenario=pb.Scenario(spaces=spaces))
    return pb.SetScenarioRequest.FromString(request.SerializeToString())


@pytest.mark.parametrize(
    "space, check",
    [
        (_box(0, 10), lambda e: type(e) is RangeScenario and (e.low, e.high, e.noise) == (0.0, 10.0, 0.0)),
        (_box(-0.5, 0), lambda e: type(e) is RangeScenario and (e.low, e.high) == (-0.5, 0.0)),
        (_space(discrete=pb.SpaceDiscrete(n=4)), lambda e: type(e) is ChoiceScenario and e.options == 4),
        (_const(string="road"), lambda e: type(e) is FixedScenario and e.space == "road"),
        (_const(string=""), lambda e: type(e) is FixedScenario and e.space == ""),
        (_const(bool=False), lambda e: type(e) is FixedScenario and e.space is False),
        (_const(int32=0), lambda e: type(e) is FixedScenario and e.space == 0),
        (_const(int32=-7), lambda e: type(e) is FixedScenario and e.space == -7),
        (_const(int64=2**40), lambda e: type(e) is FixedScenario and e.space == str(2**40)),
        (_const(float=0.1), lambda e: type(e) is FixedScenario and np.float32(e.space) == np.float32(0.1)),
        (_const(double=0.1), lambda e: type(e) is FixedScenario and e.space == 0.1),
        (_box(3, 3), lambda e: type(e) is RangeScenario and (e.low, e.high) == (3.0, 3.0)),
    ],
    ids=["range", "range-neg", "choice", "text", "empty-text", "false", "zero", "int", "int64", "float",
         "double", "range-point"],
)
def test_from_proto_reads_each_kind(space, check):
    scenario = Scenario.from_proto(_wire({"v": space}))
    assert type(scenario) is Scenario
    assert list(scenario.state) == ["v"]
    assert check(scenario.state["v"]) is not False
    assert (scenario.noise, scenario.reward_threshold) == (0.0, 1)


def _bounds(low=None, high=None):
    return _space(box=pb.SpaceBox(low=None if low is None else pb.SpaceBoxBound(values=low),
                                  high=None if high is None else pb.SpaceBoxBound(values=high), shape=[1]))


UNUSABLE = "Scenario variable 'v' cannot be sampled: "


@pytest.mark.parametrize(
    "space, why",
    [
        (_box(5, 1), "box low 5.0 is above high 1.0"),
        (_box(float("nan"), 1), "box bounds 'NaN', 1.0 are not finite numbers"),
        (_box(0, float("inf")), "box bounds 0.0, 'Infinity' are not finite numbers"),
        (_bounds(high=[1]), "a box without bounds"),
        (_bounds(low=[], high=[1]), "a box without bounds"),
        (_space(), "its space has no member"),
        (_space(constant=pb.SpaceConstant()), "a constant without a value"),
        (_space(constant=pb.SpaceConstant(constant=pb.DataType())), "a constant without a value"),
        (_const(tuple=pb.DataTypeTuple(values=[pb.DataType(int32=1)])), "a constant of kind tuple"),
        (_const(array=pb.DataTypeArray(values=b"\0" * 8, shape=[1], dtype="int64")), "a constant of kind array"),
        (_const(map=pb.DataTypeMap()), "a constant of kind map"),
        (_const(none=pb.DataTypeNone()), "a constant of kind none"),
        (_space(discrete=pb.SpaceDiscrete(n=0)), "a choice of 0 options"),
        (_space(discrete=pb.SpaceDiscrete(n=-2)), "a choice of -2 options"),
        (_space(graph=pb.SpaceGraph()), "a graph space"),
        (_space(sequence=pb.SpaceSequence()), "a sequence space"),
        (_space(text=pb.SpaceText(max_length=3)), "a text space"),
        (_space(multi_discrete=pb.SpaceMultiDiscrete(nvec=[2, 3])), "a multiDiscrete space"),
    ],
    ids=["backwards", "nan", "inf", "no-low", "empty-low", "no-member", "no-constant", "no-value", "tuple",
         "array", "map", "none", "no-options", "negative-options", "graph", "sequence", "text", "other-kind"],
)
def test_from_proto_refuses_entries_without_a_usable_sample(space, why):
    # One bad variable among good ones refuses the whole scenario, naming it.
    with pytest.raises(ValueError) as info:
        Scenario.from_proto(_wire({"a": _box(0, 1), "v": space, "z": _const(string="x")}))
    assert str(info.value) == UNUSABLE + why


@pytest.mark.parametrize(
    "value, bound",
    [([0, float("nan")], "nan"), ([float("-inf"), 0], "-inf"), ([0, 1e39], "1e+39"), ([-1e39, 0], "-1e+39"),
     (RangeScenario(0, float("inf")), "inf")],
    ids=["nan", "-inf", "beyond-float32", "below-float32", "entry-object"],
)
def test_trainer_refuses_range_bounds_the_wire_cannot_carry(value, bound):
    with pytest.raises(ValueError) as info:
        Scenario({"ok": [0, 1], "x": value})
    assert str(info.value) == f"Scenario variable 'x': range bound {bound} is not a finite 32-bit real"
    # The largest finite 32-bit real is still a bound.
    top = float(np.finfo(np.float32).max)
    read = _send(Scenario({"x": [-top, top]})).state["x"]
    assert np.float32(read.high) == np.float32(top) and np.isfinite(read.sample()).all()


def test_from_proto_empty_and_broken_messages():
    for message in (pb.SetScenarioRequest(scenario=pb.Scenario()), _wire({}), pb.GetScenarioResponse(scenario={})):
        scenario = Scenario.from_proto(message)
        assert scenario.state == {} and (scenario.noise, scenario.reward_threshold) == (0.0, 1)
    with pytest.raises(KeyError):
        Scenario.from_proto(pb.Scenario(spaces={"v": _const(int32=1)}))  # bare message: no "scenario"
    with pytest.raises(KeyError):
        Scenario.from_proto(pb.SetScenarioRequest())
    with pytest.raises(json.JSONDecodeError):
        Scenario.from_json("not json")


def test_from_json_keeps_text_order_and_reads_the_wire_form():
    text = json.dumps({"scenario": {"spaces": {
        "b": {"discrete": {"n": 2, "start": 1}},
        "a": {"box": {"low": {"values": [1, 9]}, "high": {"values": [2, 9]}, "seed": "0"}},
        "c": {"constant": {"constant": {"int32": 5, "string": "ignored"}}},
    }}})
    scenario = Scenario.from_json(text)
    assert list(scenario.state) == ["b", "a", "c"]
    assert scenario.state["b"] == ChoiceScenario(2)
    assert scenario.state["a"] == RangeScenario(1, 2)
    assert scenario.state["c"].space == 5


@pytest.mark.parametrize(
    "value, error",
    [
        ({"box": {"low": {"values": [0]}}}, KeyError),
        ({"box": {"low": {}, "high": {"values": [1]}}}, KeyError),
        ({"box": {"low": {"values": []}, "high": {"values": [1]}}}, IndexError),
        ({"box": {"low": {"values": ["a"]}, "high": {"values": [1]}}}, TypeError),
        ({"discrete": {}}, KeyError),
        ({"constant": {}}, KeyError),
        (["box"], AttributeError),
    ],
)
def test_from_dict_failures(value, error):
    with pytest.raises(error):
        Scenario.from_dict(value)


def test_from_dict_of_unknown_member_is_none():
    assert Scenario.from_dict({}) is None
    assert Scenario.from_dict({"tuple": {}}) is None


# ---------------------------------------------------------------- through the codec


def _send(scenario, message=pb.SetScenarioRequest):
    """Trainer side to simulator side: encode, carry as bytes, read back."""
    wire = Serializer.serialize(scenario)
    assert isinstance(wire, pb.Scenario)
    received = message.FromString(message(scenario=wire).SerializeToString())
    return Scenario.from_proto(received)


def test_round_trip_every_kind(seeded):
    own = RangeScenario(-1, 3, noise=0.7)
    sent = Scenario(
        {"range": [0, 10], "own": own, "choice": [4], "many": [3], "text": "road", "int": 7,
         "flag": True, "real": 0.25, "f64": np.float64(-1.5)},
        noise=0.3,
        reward_threshold=12,
    )
    read = _send(sent)
    assert read == sent and sent == read
    assert sorted(read.state) == sorted(sent.state)
    kinds = {k: type(e) for k, e in read.state.items()}
    assert kinds == {k: type(e) for k, e in sent.state.items()}
    assert read.state["range"].to_dict() == {"low": 0.0, "high": 10.0, "noise": 0.0, "shape": 1}
    assert read.state["own"].noise == 0.0
    assert read.state["choice"].options == 4 and read.state["many"].options == 3
    assert read.state["flag"].space is True and read.state["int"].space == 7
    assert (read.noise, read.reward_threshold) == (0.0, 1)
    # What the simulator reads it can sample within the trainer's bounds.
    sample = read.sample()
    assert 0 <= sample["range"][0] <= 10 and sample["choice"] in range(4) and sample["text"] == "road"


def test_round_trip_empty_scenario_and_get_scenario_reply():
    assert _send(Scenario({})).state == {}
    read = _send(Scenario({"x": [1, 2], "c": [2]}), pb.GetScenarioResponse)
    assert read == Scenario({"x": [1, 2], "c": [2]})


def test_round_trip_real_precision():
    # Reals travel in the 32-bit field of the wire: they come back at that precision.
    read = _send(Scenario({"r": 0.1, "x": [0.1, 0.2]}))
    assert np.float32(read.state["r"].space) == np.float32(0.1)
    assert read.state["x"].low == pytest.approx(0.1, rel=1e-6)


def test_read_scenario_travels_again():
    sent = Scenario({"x": [0, 10], "c": [4], "t": "road"})
    once = _send(sent)
    twice = _send(once)
    assert once == twice == sent
