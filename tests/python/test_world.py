"""The module's arrays, and worlds side by side in one process and on
several threads."""
import pathlib
import threading

import numpy as np
import pytest

import brisel
from conftest import as_csv


def test_scenes_are_the_built_in_ones():
    # The built-in scenes are the files of scenes/, compiled in.
    files = sorted(p.stem for p in (pathlib.Path(__file__).parents[2] / "scenes").glob("*.json"))
    assert "dam-break" in files and len(files) >= 5
    assert brisel.scenes() == files


def test_particle_arrays_shapes_dtypes_and_mass():
    world = brisel.World(scene="drop", threads=1)
    world.step(80)
    stats = world.stats()
    assert stats["seeded"] > 0, "the drop seeds by step 80; the masses then differ from 1"
    p = world.particles()
    n = len(world)
    assert n == stats["particles"]
    expected = {"positions": ((n, 2), np.float32), "velocities": ((n, 2), np.float32),
                "masses": ((n,), np.float64), "generations": ((n,), np.int32), "kinds": ((n,), np.int8)}
    assert {k: (v.shape, v.dtype) for k, v in p.items()} == expected
    liquid = p["kinds"] == 1
    assert liquid.sum() == stats["liquid"] and (p["kinds"] == -1).sum() == stats["wall"]
    assert (p["generations"][liquid] != 0).sum() == stats["seeded"]
    assert p["masses"][liquid].sum() == pytest.approx(stats["mass"], rel=1e-12)
    assert np.abs(p["velocities"][liquid]).max() <= stats["max_speed"]
    assert ((p["positions"] >= 0) & (p["positions"] <= 1)).all()


def test_arrays_stay_valid_after_more_steps():
    world = brisel.World(scene="drop", threads=1)
    world.step(20)
    p = world.particles()
    field = world.field("SL")
    kept = {k: v.copy() for k, v in p.items()}
    kept_field = field.copy()
    world.step(20)
    for k in kept:
        assert np.array_equal(p[k], kept[k]), k
    assert np.array_equal(field, kept_field)
    assert not np.array_equal(world.particles()["positions"], kept["positions"][: len(world)])
    assert not np.array_equal(world.field("SL"), kept_field)


def test_fields_shapes_and_flags():
    world = brisel.World(grid=24, threads=1)
    world.step(5)
    n = 24
    for name, shape, dtype in [("p", (n, n), np.float32), ("L", (n, n), np.float32), ("SL", (n, n), np.float32),
                               ("A", (n, n), np.int8), ("u", (n + 1, n), np.float32), ("v", (n, n + 1), np.float32)]:
        a = world.field(name)
        assert (a.shape, a.dtype) == (shape, dtype), name
        assert np.isfinite(a).all() if a.dtype != np.int8 else True
    flags = world.field("A")
    assert set(np.unique(flags)) <= {-1, 0, 1}
    # The wall ring, one cell wide; [i, j] with i along x.
    assert (flags[0, :] == -1).all() and (flags[:, 0] == -1).all() and (flags[-1, :] == -1).all()
    assert (flags == 1).sum() == world.stats()["fluid_cells"]
    # The dam break's block stands at the left: liquid cells low at the left.
    assert flags[1:5, 1:5].max() == 1 and (flags[n - 6:n - 1, n - 6:n - 1] == 1).sum() == 0


def solo(settings, steps):
    world = brisel.World(threads=1, **settings)
    world.step(steps)
    return as_csv(world.stats()), world.particles()["positions"]


PAIR = [({"scene": "drop"}, 60), ({"scene": "dam-break", "grid": 48}, 60)]


def test_two_worlds_interleaved_equal_their_solo_runs():
    alone = [solo(s, n) for s, n in PAIR]
    worlds = [brisel.World(threads=1, **s) for s, _ in PAIR]
    for _ in range(60):
        for w in worlds:
            w.step()
    for w, (stats, positions) in zip(worlds, alone):
        assert as_csv(w.stats()) == stats
        assert np.array_equal(w.particles()["positions"], positions)


def test_two_worlds_on_two_threads_equal_their_solo_runs():
    alone = [solo(s, n) for s, n in PAIR]
    worlds = [brisel.World(threads=1, **s) for s, _ in PAIR]
    start = threading.Barrier(2)

    def run(w):
        start.wait()
        for _ in range(60):
            w.step()

    threads = [threading.Thread(target=run, args=(w,)) for w in worlds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for w, (stats, positions) in zip(worlds, alone):
        assert as_csv(w.stats()) == stats
        assert np.array_equal(w.particles()["positions"], positions)


def test_worlds_with_thread_teams_at_once_stay_sound():
    # Teams of several threads each, stepping at the same time: the results
    # may differ from a one-thread run in the last bits, so the checks are
    # the properties every run keeps.
    settings = [{"scene": "dam-break", "grid": 96}, {"scene": "double-dam-break", "grid": 96},
                {"scene": "drop", "grid": 80}]
    worlds = [brisel.World(threads=4, **s) for s in settings]
    mass = [w.stats()["mass"] for w in worlds]
    threads = [threading.Thread(target=w.step, args=(40,)) for w in worlds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for w, m in zip(worlds, mass):
        stats = w.stats()
        assert stats["step"] == 40
        assert stats["mass"] == pytest.approx(m, rel=1e-9)
        p = w.particles()
        assert np.isfinite(p["positions"]).all() and np.isfinite(p["velocities"]).all()
        assert ((p["positions"] >= 0) & (p["positions"] <= 1)).all()


def test_a_step_lets_other_python_threads_run():
    # A thread steps a world again and again until the main thread has seen
    # it inside a step while itself running Python code, which it can only
    # do if the step let go of the interpreter's lock. The stepping thread
    # gives up after many steps, so a fault ends the test instead of hanging it.
    world = brisel.World(grid=40, threads=1)
    seen = threading.Event()
    calls = []

    def run():
        while not seen.is_set() and len(calls) < 3000:
            world.step()
            calls.append(1)

    stepper = threading.Thread(target=run)
    stepper.start()
    counted = 0
    while stepper.is_alive() and not seen.is_set():
        if world.stepping:
            counted += 1
            if counted >= 3:
                seen.set()
    stepper.join()
    assert seen.is_set(), "the main thread never ran during a step of %d" % len(calls)
    assert world.steps == len(calls)
