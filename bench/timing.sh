# Sourced by the benchmarks, once $work is set: how a run is timed.

# Milliseconds of wall time of one run, its peak memory (KiB) into
# $work/peak. Exit status 1 (something found) is a run like any other.
timed_run() {
    local start end
    start=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null || [ $? -eq 1 ]
    end=$EPOCHREALTIME
    echo $(( (${end/./} - ${start/./}) / 1000 ))
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
