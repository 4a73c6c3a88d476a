"""What the Python tests share: running brisel-headless and reading its
CSV figures."""
import csv
import io
import os
import subprocess
import sys
import tempfile

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
TOOL = os.path.join(BUILD, "brisel-headless") if BUILD else None


def run(*args, env=None, cwd=None):
    """Runs brisel-headless on one thread; returns (status, stdout, stderr)."""
    environment = dict(os.environ, OMP_NUM_THREADS="1")
    environment.update(env or {})
    done = subprocess.run([TOOL, "--threads", "1", *args], capture_output=True, text=True, env=environment,
                          cwd=cwd, timeout=600)
    return done.returncode, done.stdout, done.stderr


def run_ok(*args, **kwargs):
    status, out, err = run(*args, **kwargs)
    if status != 0:
        raise AssertionError(f"brisel-headless {' '.join(args)} exited {status}: {err}")
    return out


def figures(out):
    """The CSV rows by step, each a dict of its columns."""
    return {int(row["step"]): row for row in csv.DictReader(io.StringIO(out))}


def has_pictures():
    return "no picture support" not in run_ok("--help")


def scratch(test):
    """A scratch folder removed after the test case."""
    folder = tempfile.TemporaryDirectory(prefix="brisel-test-")
    test.addCleanup(folder.cleanup)
    return folder.name


def main():
    """unittest's main on the arguments after the build folder."""
    import unittest
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
