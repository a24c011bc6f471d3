#!/bin/sh
# Runs every fuzz target for a bounded time. Usage: fuzz/run-all.sh [build folder]
# (default build-fuzz); FUZZ_SECONDS sets the time per target (default 20).
set -eu
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
status=0
for name in DiagnosticsReadFuzzer DiagnosticsSanitizedFuzzer DiagnosticsRedactFuzzer DiagnosticsFingerprintFuzzer OriginFuzzer BridgeFuzzer UpdateFeedFuzzer; do
    binary="$build/fuzz/$name"
    corpus=$(mktemp -d)
    echo "== $name ($seconds s)"
    if ! "$binary" -max_total_time="$seconds" -max_len=40000 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/fuzz/$name-" "$corpus" >"$build/fuzz/$name.log" 2>&1; then
        echo "$name failed; see $build/fuzz/$name.log"
        tail -n 30 "$build/fuzz/$name.log"
        status=1
    fi
    rm -rf "$corpus"
done
exit $status
