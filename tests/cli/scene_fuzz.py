#!/usr/bin/env python3
"""Scene files, malformed and extreme, through brisel-headless.

Generates cases from a fixed seed: broken JSON, NUL and other stray bytes,
huge, tiny, negative and NaN-like numbers, values of the wrong type, deep
nesting, keys twice, huge velocities, regions outside the tank, empty lists,
very many regions, odd unicode. Each runs as

    brisel-headless --scene FILE --steps 3 --every 1 --grid G --threads 1

on a small grid, and must either exit 0 with every CSV row whole and finite
(and no value the step had to put back for not being finite), or exit 2
with nothing on stdout and exactly one line on stderr; within a generous
time limit, which only guards against a hang.

Usage: scene_fuzz.py BUILD_DIR
Environment: BRISEL_SCENE_FUZZ_CASES (default 300), BRISEL_SCENE_FUZZ_SEED
(default 1), BRISEL_SCENE_FUZZ_JOBS (default: the processors, at most 4).
"""
import concurrent.futures
import json
import math
import os
import random
import re
import subprocess
import sys
import tempfile

STEPS = 3
LIMIT_SECONDS = 120  # a hang guard, not a speed test
ROW = re.compile(r"^-?[0-9]+(\.[0-9]+)?$")
MAX_BYTES = 1 << 20

NUMBERS = ["0", "-0", "1", "-1", "0.5", "1e-320", "-1e-320", "1e-400", "4.9e-324", "1e308", "-1e308",
           "1.7976931348623157e308", "1e999", "-1e999", "1e36", "16.66", "16.67", "-16.666", "1000",
           "123456789012345678901234567890", "-9223372036854775809", "18446744073709551616", "0.30000000000000004",
           "2.5e-8", "1.0000000000000002", "0.9999999999999999", "1E+2", "1e-7"]
NOT_NUMBERS = ["NaN", "nan", "Infinity", "-Infinity", "inf", "+1", ".5", "5.", "01", "0x10", "1e", "--1", "1_000",
               "\"0.5\"", "null", "true", "[]", "{}", "[0.5]", "[0.5, 0.5, 0.5]"]
STRINGS = ["", "a", "dam-break", "x" * 33, "x" * 200, "caf\u00e9", "\u202eevil", "\ud83c\udf0a wave", "a b",
           "tab\there", "nl\nx", "\u0000", "nul\u0000in", "\\", "\"", "\ufeff", "\udbff", "\u00ff" * 40,
           "box", "disc", "BOX", "triangle"]
SHAPES = ["box", "disc", "Box", "circle", "", "disc\u0000", 1, None, ["box"]]


def text_value(rng, value):
    """A JSON string, its characters escaped or written out as UTF-8 (lone
    surrogates then become bytes no UTF-8 text may hold)."""
    return json.dumps(value, ensure_ascii=rng.random() < 0.5)


def written(rng, x):
    """A number as JSON text, now and then in an unusual but valid form."""
    form = rng.random()
    if form < 0.1:
        return "%.17e" % x
    if form < 0.15:
        return "%.25f" % x
    if form < 0.2 and x == 0:
        return rng.choice(["-0", "0e5", "1e-400", "4.9e-324"])
    return repr(round(x, rng.choice([2, 4, 17])))


def clean_region(rng, liquid):
    """A region that fits the rules on every grid from 16 cells up: inside
    the tank and clear of its wall ring, large enough to hold lattice
    points, no faster than a push."""
    if rng.random() < 0.5:
        x0, y0 = rng.uniform(0.07, 0.8), rng.uniform(0.07, 0.8)
        x1, y1 = rng.uniform(x0 + 0.07, 0.93), rng.uniform(y0 + 0.07, 0.93)
        fields = ['"shape": "box"', '"min": [%s, %s]' % (written(rng, x0), written(rng, y0)),
                  '"max": [%s, %s]' % (written(rng, min(x1, 1.0)), written(rng, min(y1, 1.0)))]
    else:
        r = rng.uniform(0.04, 0.3)
        cx, cy = rng.uniform(max(0.1, r), min(0.9, 1 - r)), rng.uniform(max(0.1, r), min(0.9, 1 - r))
        if not liquid and rng.random() < 0.3:
            cx, cy, r = rng.choice([0.0, 1.0]), rng.choice([0.0, 1.0]), rng.uniform(0.05, 0.3)
        fields = ['"shape": "disc"', '"centre": [%s, %s]' % (written(rng, cx), written(rng, cy)),
                  '"radius": ' + written(rng, r)]
    if liquid and rng.random() < 0.6:
        speed = rng.choice([rng.uniform(0, 5), rng.uniform(5, 16.6), 16.665, 0.0])
        angle = rng.uniform(0, 6.283185307179586)
        vx, vy = speed * math.cos(angle), speed * math.sin(angle)
        fields.append('"velocity": [%s, %s]' % (repr(round(vx, 3)), repr(round(vy, 3))))
    rng.shuffle(fields)
    return "{" + ", ".join(fields) + "}"


def clean_scene(rng, regions=None):
    """A scene that should run: extreme only within the rules."""
    count = regions if regions is not None else rng.choice([1, 1, 2, 3, 6, 40])
    parts = ['"liquid": [' + ", ".join(clean_region(rng, True) for _ in range(count)) + "]"]
    if rng.random() < 0.5:
        parts.append('"walls": [' + ", ".join(clean_region(rng, False) for _ in range(rng.choice([0, 1, 2]))) + "]")
    if rng.random() < 0.3:
        parts.append('"name": ' + json.dumps(rng.choice(["pool", "ok-name_1", "x" * 32, "a"])))
    if rng.random() < 0.3:
        parts.append('"description": ' + text_value(rng, rng.choice(
            ["A pool.", "caf\u00e9 \U0001f30a", "\u202ertl", "", "d" * 120])))
    if rng.random() < 0.3:
        flags = ["splitting", "correction", "jittered", "stuck_reposition"]
        rng.shuffle(flags)
        parts.append('"switches": {' + ", ".join('"%s": %s' % (flag, rng.choice(["true", "false"]))
                                                  for flag in flags[:rng.randint(0, 4)]) + "}")
    rng.shuffle(parts)
    return "{" + ", ".join(parts) + "}"


TOKEN = re.compile(r'-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?|"[^"\\]*"|\[|\{|true|false')


def one_fault(rng, text):
    """A clean scene with one thing wrong: a value replaced by an extreme or
    wrong one, a key lost, doubled or unknown, a region out of place, a list
    emptied."""
    kind = rng.randrange(8)
    if kind == 0:  # one number replaced
        found = [m for m in TOKEN.finditer(text) if m.group(0)[0] in "-0123456789"]
        if found:
            m = rng.choice(found)
            return text[:m.start()] + rng.choice(NUMBERS + NOT_NUMBERS) + text[m.end():]
    if kind == 1:  # one value of any kind replaced by a value of another type
        found = list(TOKEN.finditer(text))
        m = rng.choice(found)
        replacement = rng.choice(NUMBERS + NOT_NUMBERS + [text_value(rng, v) for v in STRINGS])
        if m.group(0) in ("[", "{"):
            return text[:m.start()] + replacement + ", " + text[m.start():]
        return text[:m.start()] + replacement + text[m.end():]
    if kind == 2:  # a key twice, or an unknown one
        key = rng.choice(['"liquid"', '"walls"', '"shape"', '"velocity"', '"radius"', '"min"', '"colour"',
                          '"\u0000"', '"caf\u00e9"', '"a\nb"', '"\ud800"'])
        return text.replace("{", "{%s: %s, " % (key, rng.choice(["1", "[]", '"box"', "[0.5, 0.5]"])),
                            rng.choice([1, 2]))
    if kind == 3:  # a key dropped
        key = rng.choice(['"shape"', '"min"', '"max"', '"centre"', '"radius"', '"liquid"'])
        return re.sub(key + r': ("[^"]*"|\[[^\]]*\]|[-0-9.e]+), ', "", text, count=1)
    if kind == 4:  # a very fast liquid
        speed = rng.choice(["16.67", "17", "1000", "1e6", "1e36", "1e300", "-1e308"])
        return re.sub(r'"velocity": \[[^\]]*\]|(?<="liquid": \[\{)', lambda m: '"velocity": [%s, 0]%s' % (
            speed, "" if m.group(0) else ", "), text, count=1)
    if kind == 5:  # a region outside the tank or inside its walls
        bad = rng.choice(['{"shape": "box", "min": [-0.1, 0.2], "max": [0.3, 0.4]}',
                          '{"shape": "box", "min": [0.5, 0.5], "max": [1.5, 0.6]}',
                          '{"shape": "disc", "centre": [0.95, 0.5], "radius": 0.1}',
                          '{"shape": "disc", "centre": [2, 2], "radius": 0.1}',
                          '{"shape": "disc", "centre": [0.5, 0.5], "radius": -0.1}',
                          '{"shape": "box", "min": [0.001, 0.2], "max": [0.01, 0.9]}',
                          '{"shape": "disc", "centre": [0.5, 0.5], "radius": 1e-9}',
                          '{"shape": "box", "min": [0.6, 0.6], "max": [0.2, 0.2]}'])
        return text.replace('"liquid": [', '"liquid": [' + bad + ", ", 1)
    if kind == 6:  # an empty list
        return re.sub(r'"liquid": \[.*?\](?=, "|\}$)', '"liquid": []', text, count=1)
    # a whole-scene oddity
    return rng.choice(["[" + text + "]", text + text, '{"scene": ' + text + "}", text.replace("{", "{ \"name\": null,", 1)])


def mangle(rng, text):
    """A byte-level damage to a scene's text."""
    data = bytearray(text.encode("utf-8", "surrogatepass"))
    kind = rng.randrange(9)
    if kind == 0 and data:  # cut short
        del data[rng.randrange(len(data)):]
    elif kind == 1 and data:  # a NUL somewhere, or after the end
        at = rng.choice([rng.randrange(len(data)), len(data)])
        data[at:at] = b"\0" + (b"garbage" if rng.random() < 0.5 else b"")
    elif kind == 2 and data:  # a random byte changed
        data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == 3:  # stray bytes before or after
        junk = rng.choice([b"\xef\xbb\xbf", b"\xff\xfe", b"\x1b[2J", b",", b"}", b"]]", b"\x80", b"\r\n\t "])
        data = junk + data if rng.random() < 0.5 else data + junk
    elif kind == 4:  # a key twice
        data = data.replace(b'"liquid"', b'"walls": [], "liquid"', 1) if rng.random() < 0.5 else \
            data.replace(b'"shape"', b'"shape": "box", "shape"', 1)
    elif kind == 5 and data:  # a stretch repeated
        a = rng.randrange(len(data))
        b = min(len(data), a + rng.randrange(1, 40))
        data[a:a] = data[a:b] * rng.randint(1, 5)
    elif kind == 6:  # invalid or overlong UTF-8, lone surrogates written out
        bad = rng.choice([b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xfe", b"\xe2\x82"])
        data = data.replace(b'"liquid"', b'"liq' + bad + b'uid"', 1) if rng.random() < 0.5 else \
            data.replace(b"{", b'{"name": "' + bad + b'", ', 1)
    elif kind == 7:  # whitespace and comments JSON does not have
        data = data.replace(b",", rng.choice([b" , ", b"\n,\n", b", /* c */", b",,"]), 1)
    else:  # control characters inside strings
        data = data.replace(b'"box"', b'"b\x01ox"', 1).replace(b'"disc"', b'"di\nsc"', 1)
    return bytes(data)


def nested(rng):
    depth = rng.choice([100, 1000, 10000, 100000, 400000])
    opener, closer = rng.choice([("[", "]"), ('{"a": ', "}")])
    inner = opener * depth + "1" + closer * depth
    where = rng.randrange(3)
    if where == 0:
        return inner
    if where == 1:
        return '{"liquid": %s}' % inner
    return '{"liquid": [{"shape": "box", "min": [0.1, 0.1], "max": [0.5, 0.5], "velocity": %s}]}' % inner


def many_regions(rng):
    """A scene of thousands of regions, some of them near or over the size a file may have."""
    count = rng.choice([1000, 5000, 18000, 30000])
    text = clean_scene(rng, 0)
    regions = ",".join('{"shape":"disc","centre":[%.4f,%.4f],"radius":0.03}' %
                       (rng.uniform(0.1, 0.9), rng.uniform(0.1, 0.9)) for _ in range(count))
    return text.replace('"liquid": []', '"liquid": [' + regions + "]", 1)


def case(rng):
    """One case: the file's bytes and the grid to run it on."""
    grid = rng.choice([16, 16, 16, 17, 20, 24])
    kind = rng.random()
    if kind < 0.35:
        text = clean_scene(rng)
    elif kind < 0.65:
        text = one_fault(rng, clean_scene(rng))
    elif kind < 0.85:
        return mangle(rng, clean_scene(rng)), grid
    elif kind < 0.91:
        text = nested(rng)
    elif kind < 0.96:
        text = many_regions(rng)
    else:
        return rng.choice([b"", b" ", b"null", b"[]", b"{}", b"0", b'"liquid"', b"\0", b"\xef\xbb\xbf{}",
                           b'{"liquid": []}', b'{"liquid": null}', b'{"liquid": [{}]}', b"{" * 3000,
                           b'{"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 1]}]}' + b" " * MAX_BYTES]), grid
    return text.encode("utf-8", "surrogatepass"), grid


def run(tool, folder, index, text, grid):
    path = os.path.join(folder, "case-%04d.json" % index)
    with open(path, "wb") as f:
        f.write(text)
    env = dict(os.environ, OMP_NUM_THREADS="1", OMP_WAIT_POLICY="passive")
    args = [tool, "--scene", path, "--steps", str(STEPS), "--every", "1", "--grid", str(grid), "--threads", "1"]
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT_SECONDS, env=env)
    except subprocess.TimeoutExpired:
        return index, None, "no end within %d s" % LIMIT_SECONDS
    out, err = done.stdout.decode("latin-1"), done.stderr.decode("latin-1")
    if done.returncode == 0:
        lines = out.splitlines()
        if err:
            return index, 0, "exit 0 with stderr %r" % err[:200]
        if len(lines) != STEPS + 2 or not lines[0].startswith("step,"):
            return index, 0, "exit 0 with %d lines of output" % len(lines)
        header = lines[0].split(",")
        # The count of values a step found not finite and put back: none
        # for a scene that was accepted.
        nonfinite = header.index("nonfinite") if "nonfinite" in header else None
        for line in lines[1:]:
            fields = line.split(",")
            if len(fields) != len(header) or not all(ROW.match(v) for v in fields):
                return index, 0, "exit 0 with the row %r" % line[:200]
            if nonfinite is not None and fields[nonfinite] != "0":
                return index, 0, "exit 0 with values that were not finite: %r" % line[:200]
        os.remove(path)
        return index, 0, None
    if done.returncode == 2:
        if out:
            return index, 2, "exit 2 with stdout %r" % out[:200]
        if err.count("\n") != 1 or not err.endswith("\n") or not err.startswith("brisel-headless: --scene: "):
            return index, 2, "exit 2 with stderr %r" % err[:300]
        if re.search(r"[\x00-\x08\x0b-\x1f\x7f-\xff]", err[:-1]):
            return index, 2, "exit 2 with raw control bytes in %r" % err[:300]
        os.remove(path)
        return index, 2, None
    return index, done.returncode, "exit status %d: %r" % (done.returncode, err[-300:])


def main():
    build = sys.argv[1]
    tool = os.path.join(build, "brisel-headless")
    cases = int(os.environ.get("BRISEL_SCENE_FUZZ_CASES", "300"))
    seed = int(os.environ.get("BRISEL_SCENE_FUZZ_SEED", "1"))
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    jobs = int(os.environ.get("BRISEL_SCENE_FUZZ_JOBS", str(min(4, processors))))
    rng = random.Random(seed)
    generated = [case(rng) for _ in range(cases)]
    counts = {0: 0, 2: 0}
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(run, tool, folder, k, text, grid) for k, (text, grid) in enumerate(generated)]
            for future in concurrent.futures.as_completed(futures):
                index, status, problem = future.result()
                if problem is None:
                    counts[status] += 1
                else:
                    text, grid = generated[index]
                    failures.append("case %d (grid %d, %d bytes, starts %r): %s" %
                                    (index, grid, len(text), text[:120], problem))
    for failure in sorted(failures):
        print("FAIL: " + failure, file=sys.stderr)
    print("scene fuzz: %d cases (seed %d): %d exit 0, %d exit 2, %d failed" %
          (cases, seed, counts[0], counts[2], len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
