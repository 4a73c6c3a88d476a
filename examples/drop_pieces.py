#!/usr/bin/env python3
"""The drop with sheet seeding on and off: the pieces the liquid breaks
into and its area over the area its mass covers at rest, step by step,
plotted into a PNG.

    PYTHONPATH=build/python python3 examples/drop_pieces.py --out drop_pieces.png
"""
import argparse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import brisel  # noqa: E402


def run(splitting, steps, grid):
    world = brisel.World(scene="drop", grid=grid, splitting=splitting)
    times, pieces, ratio = [], [], []
    for _ in range(steps):
        world.step()
        stats = world.stats()
        times.append(world.time)
        pieces.append(stats["regions"])
        ratio.append(stats["area_ratio"])
    return times, pieces, ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--grid", type=int, default=40)
    parser.add_argument("--out", default="drop_pieces.png")
    args = parser.parse_args()

    figure, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    for splitting, colour in [(True, "tab:orange"), (False, "tab:blue")]:
        times, pieces, ratio = run(splitting, args.steps, args.grid)
        label = "splitting " + ("on" if splitting else "off")
        top.plot(times, pieces, color=colour, label=label)
        bottom.plot(times, ratio, color=colour, label=label)
    top.set_ylabel("pieces (regions)")
    bottom.set_ylabel("area / area at rest")
    bottom.set_xlabel("simulated time (s)")
    top.set_title("drop, grid %d" % args.grid)
    top.legend()
    figure.tight_layout()
    figure.savefig(args.out, dpi=100)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
