"""The module's world steps and measures as brisel-headless does: the same
settings, pushes and figures row for row, pictures pixel for pixel."""
import os

import numpy as np
import pytest

import brisel
from conftest import COLUMNS, as_csv, refusal, run_headless

# Pushes as --drag STEP,X,Y,DX,DY: just before step STEP.
DRAGS = [(5, 0.2, 0.3, 0.02, 0.01), (60, 0.5, 0.2, -0.03, 0.02), (61, 0.52, 0.21, -0.03, 0.02),
         (150, 0.7, 0.15, 0.0, 0.04), (220, 0.3, 0.1, 0.05, 0.0)]

# (python settings, runner options, steps)
CASES = [
    ({}, [], 300),
    ({"scene": "drop", "grid": 56, "surface": "mass", "pressure": "multigrid", "jittered": True},
     ["--scene", "drop", "--grid", "56", "--surface", "mass", "--pressure", "multigrid", "--jittered", "on"], 120),
    ({"scene": "step", "splitting": False, "correction": False, "stuck_reposition": False},
     ["--scene", "step", "--splitting", "off", "--correction", "off", "--stuck-reposition", "off"], 150),
]


@pytest.mark.parametrize("settings,options,steps", CASES)
def test_rows_equal_the_runners(settings, options, steps):
    drags = [d for d in DRAGS if d[0] <= steps]
    args = list(options) + ["--steps", str(steps), "--every", "1"]
    for d in drags:
        args += ["--drag", ",".join(str(v) for v in d)]
    expected = run_headless(*args)
    assert len(expected) == steps + 1

    world = brisel.World(threads=1, **settings)
    rows = [as_csv(world.stats())]
    for step in range(1, steps + 1):
        for d in drags:
            if d[0] == step:
                world.push(*d[1:])
        world.step()
        rows.append(as_csv(world.stats()))
    for want, got in zip(expected, rows):
        assert {k: want[k] for k in COLUMNS} == got, "step %s" % want["step"]
    # The runs move: seeding, pieces and the solve all show in the figures.
    assert rows[-1] != rows[1]


def test_many_steps_at_once_equal_one_at_a_time():
    one = brisel.World(scene="drop", threads=1)
    many = brisel.World(scene="drop", threads=1)
    for _ in range(40):
        one.step()
    many.step(40)
    assert as_csv(one.stats()) == as_csv(many.stats())
    assert many.steps == 40 and many.time == pytest.approx(40 * 0.006)


def read_png(path):
    from PIL import Image
    with Image.open(path) as picture:
        return np.asarray(picture.convert("RGB"))


@pytest.mark.skipif(not brisel.can_render(), reason="this build has no picture support")
@pytest.mark.parametrize("settings,options", [
    ({}, []),
    ({"scene": "drop", "grid": 56, "surface": "mass"}, ["--scene", "drop", "--grid", "56", "--surface", "mass"]),
])
def test_render_equals_the_runners_frame(tmp_path, settings, options):
    # The runner's first picture of a run is drawn once in a new context,
    # where Mesa's software renderer rounds some colours by one level
    # differently from every later picture; the library's are all of the
    # later kind, so the frame compared is the run's second.
    step = 40
    run_headless(*options, "--steps", str(step), "--frames", str(tmp_path), "--frame-every", str(step // 2),
                 "--frame-format", "png")
    frame = read_png(os.path.join(tmp_path, "frame_%06d.png" % step))
    world = brisel.World(threads=1, **settings)
    world.step(step)
    picture = world.render()
    assert picture.shape == (500, 500, 3) and picture.dtype == np.uint8
    assert np.array_equal(picture, frame)
    # Drawn again later, the step's picture stays what the step drew.
    assert np.array_equal(world.render(), frame)
    # Another size is the same view scaled.
    small = world.render(width=200, height=120)
    assert small.shape == (120, 200, 3)
    assert small.any()
    assert np.array_equal(world.render(), frame)


@pytest.mark.skipif(brisel.can_render(), reason="this build renders")
def test_render_without_picture_support_says_so():
    with pytest.raises(RuntimeError, match="no picture support"):
        brisel.World().render()


def test_bad_settings_raise_the_runners_message(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text('{"liquid": [{"shape": "box", "min": [0, 0], "max": [2, 0.5]}]}')
    for settings, options in [
        ({"grid": 300}, ["--grid", "300"]),
        ({"grid": 8}, ["--grid", "8"]),
        ({"grid": -40}, ["--grid", "-40"]),
        ({"scene": "nowhere"}, ["--scene", "nowhere"]),
        ({"scene": ""}, ["--scene", ""]),
        ({"scene": str(broken)}, ["--scene", str(broken)]),
        ({"scene": str(tmp_path / "missing.json")}, ["--scene", str(tmp_path / "missing.json")]),
        ({"surface": "true-size"}, ["--surface", "true-size"]),
        ({"pressure": "jacobi"}, ["--pressure", "jacobi"]),
        ({"threads": -2}, ["--threads", "-2"]),
    ]:
        with pytest.raises(ValueError) as refused:
            brisel.World(**settings)
        assert str(refused.value) == refusal(*options), settings


def test_bad_arguments_raise_value_errors():
    world = brisel.World(grid=16)
    for call, text in [
        (lambda: world.step(-1), "step: the number of steps is negative"),
        (lambda: world.field("q"), "field: 'q' is not one of"),
        (lambda: world.render(0, 10), "render: the picture size 0 x 10"),
        (lambda: world.render(10, 100000), "render: the picture size 10 x 100000"),
    ]:
        with pytest.raises(ValueError, match=text):
            call()
    assert world.steps == 0
