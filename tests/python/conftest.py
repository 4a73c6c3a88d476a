"""Shared fixtures of the Python module's tests: the build folder (from
BRISEL_BUILD, set by ctest) and brisel-headless runs read back as rows."""
import csv
import io
import os
import subprocess

import pytest

BUILD = os.environ.get("BRISEL_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
RUNNER = os.path.join(BUILD, "brisel-headless")
# Every column of the runner's CSV but the wall time of a step.
COLUMNS = ["step", "particles", "liquid", "seeded", "wall", "mass", "fluid_cells", "area", "max_speed",
           "cg_iterations", "regions", "area_ratio", "nonfinite", "substeps", "front", "depth", "mass_in",
           "mass_out"]


def run_headless(*args):
    """brisel-headless on one thread with these arguments: its CSV rows as dicts of strings."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run([RUNNER, "--threads", "1", *args], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return list(csv.DictReader(io.StringIO(done.stdout)))


def refusal(*args):
    """The message brisel-headless prints for arguments it refuses (exit status 2)."""
    done = subprocess.run([RUNNER, *args], capture_output=True, text=True)
    assert done.returncode == 2, (args, done.returncode, done.stderr)
    prefix = "brisel-headless: "
    assert done.stderr.startswith(prefix)
    return done.stderr[len(prefix):].rstrip("\n")


def as_csv(stats):
    """A stats dict written as the runner writes its row (every column but step_ms)."""
    six = {"mass", "area", "max_speed", "area_ratio", "front", "depth", "mass_in", "mass_out"}
    return {k: ("%.6f" % stats[k]) if k in six else str(stats[k]) for k in COLUMNS}


@pytest.fixture
def runner():
    return run_headless
