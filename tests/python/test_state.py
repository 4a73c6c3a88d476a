"""Saved states from Python: a world saved and loaded goes on as the one
that saved it, and a state saved by brisel-headless goes on as the runner."""
import numpy as np
import pytest

import brisel
from conftest import as_csv, run_headless

PUSHES = {10: (0.3, 0.2, 0.03, 0.0), 55: (0.5, 0.15, -0.02, 0.03), 70: (0.6, 0.2, 0.0, 0.04)}


def steps(world, first, last, rows):
    for step in range(first, last + 1):
        if step in PUSHES:
            world.push(*PUSHES[step])
        world.step()
        rows.append(as_csv(world.stats()))


@pytest.mark.parametrize("settings", [{"scene": "drop"}, {"scene": "dam-break", "grid": 48, "surface": "mass",
                                                            "jittered": True}])
def test_a_loaded_world_goes_on_as_the_saved_one(tmp_path, settings):
    path = str(tmp_path / "world.state")
    whole = brisel.World(threads=1, **settings)
    rows = []
    steps(whole, 1, 50, rows)
    whole.save_state(path)
    # A push made between steps is part of the state too.
    whole.push(0.4, 0.2, 0.02, 0.02)
    loaded = brisel.World.load_state(path)
    loaded.push(0.4, 0.2, 0.02, 0.02)
    assert loaded.steps == 50 and loaded.grid == whole.grid
    assert as_csv(loaded.stats()) == rows[-1]
    on, again = [], []
    steps(whole, 51, 90, on)
    steps(loaded, 51, 90, again)
    assert on == again
    assert np.array_equal(whole.particles()["positions"], loaded.particles()["positions"])


def test_a_runners_state_goes_on_as_the_runner(tmp_path):
    path = str(tmp_path / "run.state")
    whole = run_headless("--scene", "obstacle", "--steps", "80", "--every", "1")
    run_headless("--scene", "obstacle", "--steps", "40", "--save-state", path)
    world = brisel.World.load_state(path)
    rows = []
    for _ in range(40):
        world.step()
        rows.append(as_csv(world.stats()))
    assert rows == [{k: r[k] for k in rows[0]} for r in whole[41:]]


def test_bad_states_raise_value_errors(tmp_path):
    junk = tmp_path / "junk.state"
    junk.write_bytes(b"not a state at all")
    for path, text in [(str(tmp_path / "missing.state"), "load_state: .*missing.state: "),
                       (str(junk), "load_state: .*junk.state: "), (str(tmp_path), "load_state: ")]:
        with pytest.raises(ValueError, match=text):
            brisel.World.load_state(path)
    with pytest.raises(ValueError, match="save_state: "):
        brisel.World(grid=16).save_state(str(tmp_path / "no" / "such" / "folder" / "x.state"))
