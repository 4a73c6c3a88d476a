# Shared by the command-line tests: a failed check is counted and the script
# goes on, so that one run reports every check that fails; `finish` ends it.

failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Exits 1 with the number of failed checks if any failed; prints $1 otherwise.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures failure(s)" >&2
        exit 1
    fi
    echo "$1"
}

# Ends the test as skipped (77) when the runner $1 was built without
# pictures, as the Windows variant and builds without EGL are.
skip_without_pictures() {
    if "$1" --help | grep "no picture support" >/dev/null; then
        echo "brisel-headless was built without picture support; skipped"
        exit 77
    fi
}
