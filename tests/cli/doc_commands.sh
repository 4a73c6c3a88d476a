#!/usr/bin/env bash
# Every shell command that README.md and docs/*.md show in a ```sh block
# runs as written: the commands of each page in order, in a scratch folder
# of its own where build/ is the build under test and scripts/ and scenes/
# are the project's (so a command that writes, such as a report into docs/,
# writes there). Headless runs longer than 120 steps (1000 when --steps is
# not given) run 120 steps. Markers, written so that a reader sees why:
#   <!-- not run by the tests: REASON -->   on the line before a fence skips
#                                           the block;
#   # ... not run by the tests: REASON      in a command's comment skips it;
#   # ... exit status N                     at the end of a command's
#                                           comment: it must exit with N;
#   # ... tested only where TOOL is installed: run only where TOOL is.
# Also checks that a report the pages show (its text files) is what the
# command that made it makes now, and that the by-hand package lists of
# docs/building.md are those of scripts/deps.sh. Exits 77 (skipped) when the build has no picture support,
# as the pages' picture commands need it.
set -euo pipefail
. "$(dirname "$0")/../lib/checks.sh"
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
skip_without_pictures "$build/brisel-headless"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY

# One record per command: page, line, what to do (run, skip or needs:TOOL),
# the expected exit status and the command, tab-separated.
python3 - "$root" >"$work/commands" <<'PY'
import glob, os, re, sys

root = sys.argv[1]
pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
max_steps = 120


def split_comment(line):
    """The command part of a shell line and its comment (after an unquoted #)."""
    quote = None
    for k, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (k == 0 or line[k - 1].isspace()):
            return line[:k].rstrip(), line[k + 1:].strip()
    return line.rstrip(), ""


def shortened(command):
    """A headless run capped at max_steps steps."""
    if not re.search(r"(^|\s)build/brisel-headless(\s|$)", command) or "--help" in command:
        return command
    given = re.search(r"--steps\s+(\d+)", command)
    if given is None and re.search(r"--steps(\s|=|$)", command):
        return command  # a --steps value that is not a count: as written
    if given is None:
        return re.sub(r"build/brisel-headless", "build/brisel-headless --steps %d" % max_steps, command, count=1)
    if int(given.group(1)) > max_steps:
        return command[:given.start(1)] + str(max_steps) + command[given.end(1):]
    return command


for page in pages:
    name = os.path.relpath(page, root)
    lines = open(page, encoding="utf-8").read().split("\n")
    block, skip_block, pending, start = False, None, "", 0
    for number, line in enumerate(lines, 1):
        if not block:
            if re.match(r"^\s*```sh\s*$", line):
                block, pending = True, ""
                before = lines[number - 2].strip() if number >= 2 else ""
                marker = re.match(r"^<!--\s*not run by the tests:\s*(.+?)\s*-->$", before)
                skip_block = marker.group(1) if marker else None
            continue
        if re.match(r"^\s*```\s*$", line):
            block = False
            continue
        if not pending:
            start = number
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        text = (pending + line).strip()
        pending = ""
        if not text or text.startswith("#"):
            continue
        command, comment = split_comment(text)
        action, expected = "run", "0"
        status = re.search(r"exit status (\d+)\W*$", comment)
        if status:
            expected = status.group(1)
        needs = re.search(r"tested only where (\S+) is installed", comment)
        if needs:
            action = "needs:" + needs.group(1)
        if skip_block or "not run by the tests:" in comment:
            action = "skip"
        print("\t".join([name, str(start), action, expected, shortened(command)]))
    if block:
        print("\t".join([name, str(len(lines)), "run", "0", "false # an unclosed ```sh block"]))
PY

ran=0
skipped=0
page_dir=""
last_page=""
while IFS=$'\t' read -r page line action expected command; do
    if [ "$page" != "$last_page" ]; then
        last_page="$page"
        page_dir="$work/$(echo "$page" | tr '/.' '__')"
        mkdir -p "$page_dir"
        ln -s "$build" "$page_dir/build"
        ln -s "$root/scripts" "$page_dir/scripts"
        ln -s "$root/scenes" "$page_dir/scenes"
    fi
    case "$action" in
        skip) skipped=$((skipped + 1)); continue ;;
        needs:*)
            if ! command -v "${action#needs:}" >/dev/null; then
                echo "$page:$line: ${action#needs:} is not installed; not run: $command"
                skipped=$((skipped + 1))
                continue
            fi ;;
    esac
    status=0
    (cd "$page_dir" && timeout 120 bash -c "$command") >"$work/out" 2>&1 </dev/null || status=$?
    ran=$((ran + 1))
    if [ "$status" -ne "$expected" ]; then
        fail "$page:$line: \`$command\` exited with $status, expected $expected: $(tail -n 5 "$work/out" | tr '\n' ' ')"
    fi
done <"$work/commands"
[ "$ran" -gt 20 ] || fail "only $ran commands found to run in README.md and docs/*.md"

# A report the pages show and say a command made (docs/sheet-report/, ...)
# is what that command makes now: its text files (the figures) the same.
reports=0
while IFS= read -r made; do
    shown="$root/docs/${made#*/docs/}"
    [ -f "$shown" ] || continue
    reports=$((reports + 1))
    cmp -s "$made" "$shown" ||
        fail "docs/${made#*/docs/} is not what its command makes now: $(diff "$shown" "$made" | grep '^[<>]' | head -n 4 | tr '\n' ' ')"
done < <(find "$work" -path '*/docs/*' -name '*.txt' -type f)
[ "$reports" -gt 0 ] || fail "no command remade a report shown in docs/"

# The by-hand installs of docs/building.md name the packages the scripts
# install, no more and no fewer.
. "$root/scripts/deps.sh"
listed="$(sed -n 's/^sudo apt-get install //p' "$root/docs/building.md" | tr ' ' '\n' | sort)"
wanted="$(printf '%s\n' "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" | sort)"
[ "$listed" = "$wanted" ] ||
    fail "docs/building.md's apt-get lines differ from scripts/deps.sh: $(diff <(echo "$listed") <(echo "$wanted") | grep '^[<>]' | tr '\n' ' ')"

finish "documented commands: $ran run as written, $skipped skipped by their markers"
