#!/usr/bin/env bash
# docs/architecture.md tells the frame step as it is:
#   - its numbered list under "## The frame step" has one item per stage of
#     runStep (src/sim/step.cpp), in the order of the stageDone(w, "NAME")
#     calls, with the body of runSubstep read where runStep's substep loop
#     calls it; item k names stage k as `NAME` and every call the step
#     makes in that stage, in the order it makes them;
#   - for every such call, a file the item names holds its name (defined or
#     called there);
#   - every path the page names (src/..., tools/..., tests/..., ...) exists;
#   - every folder of src/, tools/ and tests/ is in the page.
# Reads the source tree only; the build folder argument is not used.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
root="$(cd "$(dirname "$0")/../.." && pwd)"
python3 - "$root" <<'PY' || failures=$((failures + 1))
import os, re, sys

root = sys.argv[1]
page_path = os.path.join(root, "docs", "architecture.md")
page = open(page_path, encoding="utf-8").read()
failed = []


def fail(what):
    failed.append(what)
    print("FAIL: docs/architecture.md: " + what, file=sys.stderr)


# ---- the stages and calls of runStep, in order ----------------------------
step = open(os.path.join(root, "src", "sim", "step.cpp"), encoding="utf-8").read()
body = re.search(r"^void runStep\(World& w\) \{\n(.*?)^\}", step, re.S | re.M)
if body is None:
    sys.exit("FAIL: no definition of runStep(World& w) in src/sim/step.cpp")


def without_condition(statement):
    """The statement after a leading `if (...)`."""
    if not statement.startswith("if ("):
        return statement
    depth = 0
    for k, c in enumerate(statement):
        depth += c == "("
        depth -= c == ")"
        if depth == 0 and c == ")":
            return statement[k + 1:].strip()
    return statement


lines = []
for line in body.group(1).split("\n"):
    if re.match(r"\s*for \(.*\)\s*runSubstep\(", line):
        substep = re.search(r"^void runSubstep\(World& w,[^)]*\) \{\n(.*?)^\}", step, re.S | re.M)
        if substep is None:
            sys.exit("FAIL: runStep loops over runSubstep, which src/sim/step.cpp does not define")
        lines += substep.group(1).split("\n")
    else:
        lines.append(line)

stages, calls = [], []
for line in lines:
    statement = line.split("//")[0].strip()
    if not statement:
        continue
    done = re.match(r'stageDone\(w, (nullptr|"([^"]+)")\);', statement)
    if done:
        if done.group(2):
            stages.append((done.group(2), calls))
            calls = []
        continue
    call = re.match(r"([A-Za-z_][\w:]*(?:(?:\.|->)[A-Za-z_]\w*)*)\s*\(", without_condition(statement))
    if call:
        calls.append(re.sub(r"^w\.", "", call.group(1)))
if calls:
    fail("runStep calls %s after its last stage; the test expects every call inside a stage" % calls)
if len(stages) < 5:
    fail("found only %d stages in runStep: %s" % (len(stages), [s for s, _ in stages]))

# ---- the numbered list of the page ----------------------------------------
section = re.search(r"^## The frame step\n(.*?)(?=^## )", page, re.S | re.M)
if section is None:
    sys.exit("FAIL: docs/architecture.md has no section '## The frame step'")
items, current = [], None
for line in section.group(1).split("\n"):
    if re.match(r"^\d+\. ", line):
        current = [line]
        items.append(current)
    elif current is not None and line.startswith(" ") and line.strip():
        current.append(line.strip())
    else:
        current = None
items = [" ".join(item) for item in items]
if len(items) != len(stages):
    fail("%d numbered items for the %d stages of runStep (%s)"
         % (len(items), len(stages), ", ".join(s for s, _ in stages)))

path_pattern = r"(?<![\w/.-])(?:src|tools|extras|tests|bench|scripts|scenes|cmake|docs)/[\w./+-]*"
for k, ((stage, stage_calls), item) in enumerate(zip(stages, items), 1):
    if "`%s`" % stage not in item:
        fail("item %d does not name stage `%s` (its text: %s)" % (k, stage, item[:80]))
    files = [p.rstrip(".,") for p in re.findall(path_pattern, item)]
    sources = ""
    for f in files:
        if os.path.isfile(os.path.join(root, f)):
            sources += open(os.path.join(root, f), encoding="utf-8").read()
    at = 0
    for call in stage_calls:
        named = re.compile("`" + re.escape(call) + r"(?!\w)")
        found = named.search(item, at)
        if found is None:
            where = "at all" if named.search(item) is None else "after the calls before it"
            fail("item %d (`%s`) does not name the call `%s` %s" % (k, stage, call, where))
            continue
        at = found.end()
        name = re.split(r"::|->|\.", call)[-1]
        if not re.search(r"\b%s\s*[(=]" % re.escape(name), sources):
            fail("item %d (`%s`): none of its files (%s) holds `%s`" % (k, stage, ", ".join(files) or "none", name))

# ---- every path named exists; every folder is named ------------------------
for path in sorted(set(p.rstrip(".,") for p in re.findall(path_pattern, page))):
    if not os.path.exists(os.path.join(root, path)):
        fail("names %s, which does not exist" % path)
for top in ("src", "tools", "tests"):
    for name in sorted(os.listdir(os.path.join(root, top))):
        if os.path.isdir(os.path.join(root, top, name)) and "`%s/%s/`" % (top, name) not in page:
            fail("the source tree table has no row for `%s/%s/`" % (top, name))

sys.exit(1 if failed else 0)
PY
finish "architecture page: stages, calls, files and folders match the tree"
