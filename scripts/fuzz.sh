#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a fixed time on its seed corpus
# (tests/fuzz/corpus/<target>/; the checked-in seeds are copied, never changed). A crash, a leak or a
# timeout fails the run; the input that caused it is kept in build/fuzz/artifacts/.
#   QUILLMOOR_FUZZ_SECONDS=60 (per target)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
quillmoor_install_deps
quillmoor_install_packages clang libclang-rt-dev

seconds="${QUILLMOOR_FUZZ_SECONDS:-60}"
# Every tests/fuzz/fuzz_NAME.cpp is the target fuzz_NAME.
targets=()
for source in tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
done
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

bin=build/fuzz/tests/fuzz
artifacts="$PWD/build/fuzz/artifacts"
mkdir -p "$artifacts"
failed=0
ran=0
for name in "${targets[@]}"; do
    target="$bin/$name"
    corpus=$(mktemp -d)
    if [ -d "tests/fuzz/corpus/$name" ]; then
        cp -r "tests/fuzz/corpus/$name/." "$corpus/"
    fi
    echo "== $name: ${seconds} s"
    if "$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
           -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus" > "build/fuzz/$name.log" 2>&1; then
        tail -n 3 "build/fuzz/$name.log"
    else
        echo "FAILED: $name (input kept in $artifacts/)"
        tail -n 40 "build/fuzz/$name.log"
        failed=$((failed + 1))
    fi
    ran=$((ran + 1))
    rm -rf "$corpus"
done
echo "fuzz: $((ran - failed)) passed, $failed failed"
[ "$ran" -gt 0 ] && [ "$failed" -eq 0 ]
