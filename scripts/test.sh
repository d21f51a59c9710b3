#!/usr/bin/env bash
# Installs what is missing, builds Quillmoor and runs every test. Exits non-zero on any failure.
#   QUILLMOOR_PRESET=debug|release|asan (default asan: the decoders face hostile disks)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
quillmoor_install_deps

preset="${QUILLMOOR_PRESET:-asan}"
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
# The desktop program's window tests need a display: a virtual one when xvfb-run is there (they fall
# back to Qt's offscreen platform without one).
runner=()
if command -v xvfb-run >/dev/null 2>&1; then
    runner=(xvfb-run -a -s "-screen 0 1280x1024x24")
fi
"${runner[@]}" ctest --preset "$preset" -j "$(nproc)"
