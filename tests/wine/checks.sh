# Sourced by the Wine test scripts: reporting and comparing. Every check
# reports and goes on, so one run shows every failure; `finish` ends the
# script with the verdict.

FAILURES=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    FAILURES=$((FAILURES + 1))
}

expect_equal() {  # what expected actual
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

expect_file() {  # file expected-file: equal byte for byte
    if [ ! -e "$1" ]; then
        fail "$1 was not written"
    elif ! cmp -s "$1" "$2"; then
        fail "$1 differs from what was expected:"
        od -c "$2" | sed 's/^/  expected /' >&2
        od -c "$1" | sed 's/^/  actual   /' >&2
    fi
}

# Every entry of a tree with its type, mode, size and content digest.
manifest() {
    (cd "$1" && find . -mindepth 1 -printf '%p %y %m %s\n' | sort &&
        find . -type f -exec md5sum {} + | sort -k 2)
}

finish() {
    if [ "$FAILURES" -eq 0 ]; then echo "all checks passed"; else echo "$FAILURES check(s) failed" >&2; fi
    [ "$FAILURES" -eq 0 ]
}
