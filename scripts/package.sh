#!/usr/bin/env bash
# Builds the Debian package quillmoor_<version>_amd64.deb into build/package/ and checks it with lintian.
# Installs what is missing first (Debian 12). Exits non-zero when the build fails or lintian reports an error.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
quillmoor_install_deps

out=build/package
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQUILLMOOR_BUILD_TESTS=OFF -DQUILLMOOR_BUILD_BENCH=OFF
cmake --build "$out" -j "$(nproc)"
(cd "$out" && cpack -G DEB)
deb=$(ls "$out"/quillmoor_*_amd64.deb | head -n 1)
echo "Built $deb"
# Errors fail the build; warnings are shown for the record.
lintian --fail-on error --tag-display-limit 0 "$deb"
