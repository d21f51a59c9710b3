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
ctest --preset "$preset" -j "$(nproc)"
