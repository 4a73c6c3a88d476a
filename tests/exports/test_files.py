"""brisel-headless --export read back by independent readers: VTK's own
XML readers (Debian's python3-vtk9) for the .vtp and .vti files, a PLY
parser written here from the format's description, Python's CSV reader and
XML parser for the .csv files and the ParaView collection.

Usage: test_files.py BUILD_DIR [unittest arguments]
"""
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brisel_run  # noqa: E402

try:
    import vtk
except ImportError:
    sys.exit("VTK's Python module is missing (Debian: python3-vtk9, see scripts/deps.sh); "
             f"{sys.executable} cannot import vtk")

STEPS = (20, 40, 60)
LIQUID, WALL = 1, -1


def read_xml(reader_class, path):
    """A VTK XML file read by VTK; fails on any error the reader reports."""
    errors = []
    reader = reader_class()
    reader.AddObserver("ErrorEvent", lambda *_: errors.append(path))
    reader.SetFileName(path)
    reader.Update()
    if errors or reader.GetErrorCode() != 0:
        raise AssertionError(f"VTK could not read {path}")
    return reader.GetOutput()


def values(array):
    """Every value of a VTK array, component by component."""
    return [array.GetValue(k) for k in range(array.GetNumberOfValues())]


def read_ply(path):
    """A binary little-endian PLY file: (properties in order, rows)."""
    sizes = {"char": "b", "uchar": "B", "short": "h", "ushort": "H", "int": "i", "uint": "I",
             "float": "f", "double": "d"}
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    lines = data[:end].decode("ascii").splitlines()
    assert lines[0] == "ply", lines[0]
    assert lines[1] == "format binary_little_endian 1.0", lines[1]
    count, names, layout = None, [], "<"
    for line in lines[2:]:
        words = line.split()
        if words[0] == "element":
            assert words[1] == "vertex" and count is None, line
            count = int(words[2])
        elif words[0] == "property":
            layout += sizes[words[1]]
            names.append(words[2])
    row = struct.Struct(layout)
    assert len(data) - end == count * row.size, f"{path}: {len(data) - end} bytes of data for {count} rows"
    return names, [row.unpack_from(data, end + k * row.size) for k in range(count)]


def as_float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


class VtkExport(unittest.TestCase):
    """One run of the dam break, 60 steps, exported every 20th in all three
    formats (three runs on one thread, which give the same states)."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="brisel-export-")
        cls.folders = {}
        for name in ("vtk", "ply", "csv"):
            # A folder two levels below one that does not exist yet.
            cls.folders[name] = os.path.join(cls.work, name, "out")
            out = brisel_run.run_ok("--steps", "60", "--every", "20", "--export", cls.folders[name],
                                    "--export-every", "20", "--export-format", name)
            rows = brisel_run.figures(out)
            for row in rows.values():
                del row["step_ms"]
            if name == "vtk":
                cls.rows = rows
            else:
                assert rows == cls.rows, f"the {name} run has other figures"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def vtk_file(self, stem, step, extension):
        return os.path.join(self.folders["vtk"], f"{stem}_{step:06d}.{extension}")

    def particles(self, step):
        return read_xml(vtk.vtkXMLPolyDataReader, self.vtk_file("particles", step, "vtp"))

    def test_files_and_collection(self):
        expected = {"brisel.pvd"} | {f"{stem}_{s:06d}.{ext}" for s in STEPS
                                     for stem, ext in (("particles", "vtp"), ("grid", "vti"), ("surface", "vtp"))}
        self.assertEqual(set(os.listdir(self.folders["vtk"])), expected)
        for name, ext in (("ply", "ply"), ("csv", "csv")):
            self.assertEqual(set(os.listdir(self.folders[name])), {f"particles_{s:06d}.{ext}" for s in STEPS})
        root = ElementTree.parse(os.path.join(self.folders["vtk"], "brisel.pvd")).getroot()
        self.assertEqual(root.get("type"), "Collection")
        entries = root.findall("./Collection/DataSet")
        self.assertEqual({e.get("file") for e in entries}, expected - {"brisel.pvd"})
        for e in entries:
            step = int(e.get("file").split("_")[1].split(".")[0])
            self.assertAlmostEqual(float(e.get("timestep")), step * 0.006, delta=1e-12)
            self.assertEqual(e.get("part"), {"particles": "0", "grid": "1", "surface": "2"}[e.get("name")])

    def test_particles_match_the_figures_of_their_step(self):
        for step in STEPS:
            with self.subTest(step=step):
                data, row = self.particles(step), self.rows[step]
                points = values(data.GetPoints().GetData())
                n = data.GetNumberOfPoints()
                self.assertEqual(n, int(row["particles"]))
                self.assertEqual(data.GetNumberOfVerts(), n)
                self.assertTrue(all(0 < v < 1 for v in points[0::3] + points[1::3]), "a particle outside the square")
                self.assertTrue(all(v == 0 for v in points[2::3]))
                fields = data.GetPointData()
                kind, generation = values(fields.GetArray("kind")), values(fields.GetArray("generation"))
                mass = values(fields.GetArray("mass"))
                self.assertEqual(kind.count(LIQUID), int(row["liquid"]))
                self.assertEqual(kind.count(WALL), int(row["wall"]))
                self.assertEqual(sum(1 for k, g in zip(kind, generation) if k == LIQUID and g != 0), int(row["seeded"]))
                liquid_mass = math.fsum(m for m, k in zip(mass, kind) if k == LIQUID)
                self.assertLess(abs(liquid_mass - float(row["mass"])), 5.1e-7, f"liquid mass {liquid_mass!r}")
                for name, components in (("velocity", 3), ("axis0", 3), ("axis1", 3), ("stretch", 2), ("mass", 1)):
                    array = fields.GetArray(name)
                    self.assertEqual((array.GetNumberOfComponents(), array.GetNumberOfTuples()), (components, n), name)
                    self.assertEqual(array.GetDataType(), vtk.VTK_FLOAT, name)
                self.assertEqual(fields.GetArray("kind").GetDataType(), vtk.VTK_SIGNED_CHAR)
                time_value = data.GetFieldData().GetArray("TimeValue")
                self.assertEqual(time_value.GetDataType(), vtk.VTK_DOUBLE)
                self.assertEqual(time_value.GetValue(0), step * 6 / 1000)

    def test_grid_fields_cover_the_cells_of_the_square(self):
        n = 40
        for step in STEPS:
            with self.subTest(step=step):
                grid = read_xml(vtk.vtkXMLImageDataReader, self.vtk_file("grid", step, "vti"))
                self.assertEqual(grid.GetExtent(), (0, n, 0, n, 0, 0))
                self.assertEqual(grid.GetBounds(), (0.0, 1.0, 0.0, 1.0, 0.0, 0.0))
                self.assertEqual(grid.GetNumberOfCells(), n * n)
                cells = grid.GetCellData()
                for name, components, kind in (("p", 1, vtk.VTK_FLOAT), ("L", 1, vtk.VTK_FLOAT),
                                               ("SL", 1, vtk.VTK_FLOAT), ("A", 1, vtk.VTK_SIGNED_CHAR),
                                               ("velocity", 3, vtk.VTK_FLOAT)):
                    array = cells.GetArray(name)
                    self.assertIsNotNone(array, name)
                    self.assertEqual((array.GetNumberOfComponents(), array.GetNumberOfTuples(), array.GetDataType()),
                                     (components, n * n, kind), name)
                flags = values(cells.GetArray("A"))
                self.assertEqual(flags.count(LIQUID), int(self.rows[step]["fluid_cells"]))
                # The wall ring: every cell of the outer row and column.
                ring = [flags[i + n * j] for i in range(n) for j in range(n) if min(i, j) == 0 or max(i, j) == n - 1]
                self.assertEqual(set(ring), {WALL})
                self.assertTrue(all(not math.isnan(v) for v in values(cells.GetArray("velocity"))))

    def test_outline_lies_where_the_grid_s_surface_function_changes_sign(self):
        """Every end of an outline segment lies on the side of a marching
        square, between two cell centres whose SL (read from the grid file)
        have opposite signs, where SL interpolated along that side is 0: so
        the outline and the grid's cells are in the same places."""
        n, h = 40, 1 / 40
        for step in STEPS:
            with self.subTest(step=step):
                outline = read_xml(vtk.vtkXMLPolyDataReader, self.vtk_file("surface", step, "vtp"))
                grid = read_xml(vtk.vtkXMLImageDataReader, self.vtk_file("grid", step, "vti"))
                sl = values(grid.GetCellData().GetArray("SL"))
                points = values(outline.GetPoints().GetData())
                self.assertGreater(outline.GetNumberOfLines(), 20)
                self.assertEqual(outline.GetNumberOfPoints(), 2 * outline.GetNumberOfLines())
                for k in range(0, len(points), 3):
                    x, y = points[k] / h - 0.5, points[k + 1] / h - 0.5  # in cell centres
                    along_x = abs(y - round(y)) < 1e-4
                    a, b = (math.floor(x), round(y)) if along_x else (round(x), math.floor(y))
                    t = x - a if along_x else y - b
                    first = sl[a + n * b]
                    second = sl[a + 1 + n * b] if along_x else sl[a + n * (b + 1)]
                    self.assertLess(first * second, 0, f"point ({points[k]}, {points[k + 1]})")
                    value = first + t * (second - first)
                    self.assertLess(abs(value), 1e-4 * (abs(first) + abs(second)),
                                    f"SL = {value} at outline point ({points[k]}, {points[k + 1]})")

    def test_ply_and_csv_hold_the_vtk_values_exactly(self):
        columns = ("position", "velocity", "mass", "generation", "kind", "axis0", "axis1", "stretch")
        for step in STEPS:
            with self.subTest(step=step):
                data = self.particles(step)
                fields = data.GetPointData()
                reference = {"position": values(data.GetPoints().GetData())}
                reference.update({name: values(fields.GetArray(name)) for name in columns[1:]})
                # The columns of a row in the order the PLY and CSV give them.
                def expected(k):
                    p, v, a0, a1, s = (reference[c] for c in ("position", "velocity", "axis0", "axis1", "stretch"))
                    return (p[3 * k], p[3 * k + 1], v[3 * k], v[3 * k + 1], reference["mass"][k],
                            reference["generation"][k], reference["kind"][k], a0[3 * k], a0[3 * k + 1],
                            a1[3 * k], a1[3 * k + 1], s[2 * k], s[2 * k + 1])
                names, rows = read_ply(os.path.join(self.folders["ply"], f"particles_{step:06d}.ply"))
                self.assertEqual(names, ["x", "y", "z", "vx", "vy", "mass", "generation", "kind", "axis0_x", "axis0_y",
                                         "axis1_x", "axis1_y", "stretch0", "stretch1"])
                self.assertEqual(len(rows), data.GetNumberOfPoints())
                for k, row in enumerate(rows):
                    self.assertEqual(row[2], 0.0)
                    self.assertEqual(row[:2] + row[3:], expected(k), f"PLY row {k}")
                with open(os.path.join(self.folders["csv"], f"particles_{step:06d}.csv")) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[0], "x,y,vx,vy,mass,generation,kind,axis0_x,axis0_y,axis1_x,axis1_y,"
                                           "stretch0,stretch1")
                self.assertEqual(len(lines) - 1, data.GetNumberOfPoints())
                for k, line in enumerate(lines[1:]):
                    fields_of_row = line.split(",")
                    row = tuple(int(v) if c in (5, 6) else as_float32(float(v)) for c, v in enumerate(fields_of_row))
                    self.assertEqual(row, expected(k), f"CSV row {k}")


class ExportOnAnotherGrid(unittest.TestCase):
    def test_grid_file_follows_the_grid_size(self):
        folder = os.path.join(brisel_run.scratch(self), "out")
        out = brisel_run.run_ok("--grid", "23", "--scene", "drop", "--steps", "5", "--every", "5", "--export", folder,
                                "--export-every", "5")
        grid = read_xml(vtk.vtkXMLImageDataReader, os.path.join(folder, "grid_000005.vti"))
        self.assertEqual(grid.GetExtent(), (0, 23, 0, 23, 0, 0))
        self.assertAlmostEqual(grid.GetSpacing()[0], 1 / 23, delta=1e-15)
        self.assertEqual(grid.GetCellData().GetArray("SL").GetNumberOfTuples(), 23 * 23)
        flags = values(grid.GetCellData().GetArray("A"))
        self.assertEqual(flags.count(LIQUID), int(brisel_run.figures(out)[5]["fluid_cells"]))


class ExportWithAnotherStepTime(unittest.TestCase):
    def test_times_follow_the_step_time(self):
        """With --step 0.004 the collection's and the files' times are the
        steps' times at 4 ms a step."""
        folder = os.path.join(brisel_run.scratch(self), "out")
        brisel_run.run_ok("--step", "0.004", "--steps", "20", "--every", "20", "--export", folder,
                          "--export-every", "10")
        entries = ElementTree.parse(os.path.join(folder, "brisel.pvd")).getroot().findall("./Collection/DataSet")
        self.assertEqual(sorted({e.get("timestep") for e in entries}), ["0.04", "0.08"])
        data = read_xml(vtk.vtkXMLPolyDataReader, os.path.join(folder, "particles_000020.vtp"))
        self.assertEqual(data.GetFieldData().GetArray("TimeValue").GetValue(0), 0.08)


class ExportOfAResumedRun(unittest.TestCase):
    def test_collection_goes_on_with_the_run(self):
        """A run that goes on from a saved state keeps the collection's steps
        up to that state and adds its own; one that starts anew lists only
        its own."""
        work = brisel_run.scratch(self)
        folder, state = os.path.join(work, "out"), os.path.join(work, "run.state")
        brisel_run.run_ok("--steps", "20", "--export", folder, "--save-state", state)
        # A run that went further: its step 30 is not the resumed run's past.
        brisel_run.run_ok("--steps", "30", "--export", folder)
        brisel_run.run_ok("--load-state", state, "--steps", "12", "--export", folder, "--export-every", "4")

        def listed():
            entries = ElementTree.parse(os.path.join(folder, "brisel.pvd")).getroot().iter("DataSet")
            return sorted({(float(e.get("timestep")), e.get("file")) for e in entries})
        steps = sorted({round(t / 0.006) for t, _ in listed()})
        self.assertEqual(steps, [10, 20, 24, 28, 32])
        self.assertEqual(len(listed()), 15)
        for _, name in listed():
            self.assertTrue(os.path.exists(os.path.join(folder, name)), name)
        brisel_run.run_ok("--steps", "5", "--export", folder, "--export-every", "5")
        self.assertEqual(sorted({round(t / 0.006) for t, _ in listed()}), [5])


class ExportWhileTheRunStops(unittest.TestCase):
    def test_collection_is_whole_when_the_run_is_killed(self):
        """The collection is written anew after every export, whole: a run
        killed at any moment leaves one that lists only files that are
        there and readable."""
        folder = brisel_run.scratch(self)
        run = subprocess.Popen([brisel_run.TOOL, "--threads", "1", "--steps", "1000000", "--every", "1000000",
                                "--export", folder, "--export-every", "3"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            collection = os.path.join(folder, "brisel.pvd")
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not os.path.exists(os.path.join(folder, "particles_000009.vtp")):
                time.sleep(0.01)
        finally:
            run.send_signal(signal.SIGKILL)
            run.wait()
        entries = ElementTree.parse(collection).getroot().findall("./Collection/DataSet")
        self.assertGreaterEqual(len(entries), 6, "fewer than two steps listed")
        for e in entries:
            path = os.path.join(folder, e.get("file"))
            self.assertTrue(os.path.exists(path), e.get("file"))
            reader = vtk.vtkXMLImageDataReader if path.endswith(".vti") else vtk.vtkXMLPolyDataReader
            self.assertGreater(read_xml(reader, path).GetNumberOfPoints(), 0, e.get("file"))

    def test_a_file_that_cannot_be_written_stops_the_run(self):
        folder = brisel_run.scratch(self)
        os.mkdir(os.path.join(folder, "grid_000004.vti"))  # in the way of the second export
        status, out, err = brisel_run.run("--steps", "10", "--every", "1", "--export", folder, "--export-every", "2")
        self.assertEqual(status, 1, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("grid_000004.vti", err)
        self.assertIn("after step 4", err)
        self.assertEqual(sorted(brisel_run.figures(out)), [0, 1, 2, 3])
        self.assertTrue(os.path.exists(os.path.join(folder, "surface_000002.vtp")))
        self.assertFalse(os.path.exists(os.path.join(folder, "particles_000006.vtp")))
        listed = {e.get("file") for e in ElementTree.parse(os.path.join(folder, "brisel.pvd")).getroot().iter("DataSet")}
        self.assertEqual(listed, {"particles_000002.vtp", "grid_000002.vti", "surface_000002.vtp"})


if __name__ == "__main__":
    brisel_run.main()
