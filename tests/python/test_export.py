"""World.export writes what brisel-headless --export writes, read back with
VTK's own readers and as the PLY and CSV files say."""
import os

import pytest

import brisel

vtk = pytest.importorskip("vtk")


def test_vtk_export_reads_back_with_the_worlds_particles_and_mass(tmp_path):
    w = brisel.World(scene="drop", grid=48)
    w.step(30)
    out = tmp_path / "made" / "here"
    w.export(str(out))
    w.step(10)
    w.export(str(out), "vtk")
    names = sorted(os.listdir(out))
    assert "brisel.pvd" in names
    assert "particles_000030.vtp" in names and "particles_000040.vtp" in names
    reader = vtk.vtkXMLPolyDataReader()
    reader.SetFileName(str(out / "particles_000040.vtp"))
    reader.Update()
    data = reader.GetOutput()
    assert data.GetNumberOfPoints() == len(w)
    kinds = data.GetPointData().GetArray("kind")
    masses = data.GetPointData().GetArray("mass")
    liquid_mass = sum(masses.GetValue(k) for k in range(data.GetNumberOfPoints()) if kinds.GetValue(k) == 1)
    assert liquid_mass == pytest.approx(w.stats()["mass"], abs=1e-3)
    collection = (out / "brisel.pvd").read_text()
    assert "particles_000030.vtp" in collection and "particles_000040.vtp" in collection


def test_ply_and_csv_exports_hold_every_particle(tmp_path):
    w = brisel.World(scene="dam-break")
    w.step(5)
    w.export(str(tmp_path), "ply")
    w.export(str(tmp_path), "csv")
    ply = (tmp_path / "particles_000005.ply").read_bytes()
    header = ply[: ply.index(b"end_header")].decode("ascii")
    assert "format binary_little_endian 1.0" in header
    assert "element vertex %d" % len(w) in header
    rows = (tmp_path / "particles_000005.csv").read_text().strip().split("\n")
    assert len(rows) == len(w) + 1  # the header and one row a particle


def test_a_bad_format_is_refused_with_the_runners_message(tmp_path):
    w = brisel.World()
    with pytest.raises(ValueError, match="--export-format"):
        w.export(str(tmp_path), "gif")
    (tmp_path / "plain").write_text("x")
    with pytest.raises(ValueError, match="--export"):
        w.export(str(tmp_path / "plain"), "vtk")
