#!/bin/sh
# Runs every fuzz target for a bounded time. Usage: fuzz/run-all.sh [build folder]
# (default build-fuzz); FUZZ_SECONDS sets the time per target (default 20).
# Each target starts from its seeds in fuzz/corpus/<target>/ (read only; what the run finds goes
# to a temporary folder). Inputs may grow to the largest file the readers accept and beyond
# (-len_control=0 lets them grow at once instead of creeping up from a few bytes).
set -eu
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
seeds_root=$(dirname "$0")/corpus
status=0
for name in DiagnosticsReadFuzzer DiagnosticsSanitizedFuzzer DiagnosticsRedactFuzzer DiagnosticsFingerprintFuzzer OriginFuzzer BridgeFuzzer UpdateFeedFuzzer; do
    binary="$build/fuzz/$name"
    corpus=$(mktemp -d)
    set -- "$corpus"
    if [ -d "$seeds_root/$name" ]; then
        set -- "$corpus" "$seeds_root/$name"
    else
        echo "$name has no seeds in $seeds_root/$name"
        status=1
    fi
    echo "== $name ($seconds s)"
    if ! "$binary" -max_total_time="$seconds" -max_len=40000 -len_control=0 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/fuzz/$name-" "$@" >"$build/fuzz/$name.log" 2>&1; then
        echo "$name failed; see $build/fuzz/$name.log"
        tail -n 30 "$build/fuzz/$name.log"
        status=1
    fi
    rm -rf "$corpus"
done
exit $status
