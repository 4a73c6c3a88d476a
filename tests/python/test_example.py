"""The Python example runs with this build's module and writes its plot."""
import os
import subprocess
import sys

from PIL import Image

SOURCE = os.environ.get("BRISEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def test_drop_pieces_writes_its_plot(tmp_path):
    out = tmp_path / "plot" / "drop_pieces.png"
    out.parent.mkdir()
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "drop_pieces.py"), "--steps", "120",
                           "--out", str(out)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "wrote" in done.stdout
    with Image.open(out) as plot:
        assert plot.format == "PNG" and plot.size == (700, 600)
        # Two curves in colour on white: more than one colour in the plot.
        assert len(plot.convert("RGB").getcolors(1 << 20)) > 10
