"""brisel: a two-dimensional FLIP liquid simulation that keeps thin sheets
from tearing.

    import brisel
    world = brisel.World(scene="drop", grid=80)
    world.step(100)
    print(world.stats()["regions"])

See docs/python.md for every method, the arrays' shapes and dtypes.
"""
import os as _os

# The OpenMP runtime reads its wait policy once, when it is loaded, which is
# when the extension below is imported. Its threads would otherwise spin
# between the step's loops, burning processors; the programs wait passively
# for the same reason. A policy set by the user wins.
if not any(name in _os.environ for name in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")):
    _os.environ["OMP_WAIT_POLICY"] = "passive"

from ._brisel import World, scenes, can_render  # noqa: E402

__all__ = ["World", "scenes", "can_render"]
