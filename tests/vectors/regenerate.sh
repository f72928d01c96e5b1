#!/usr/bin/env bash
# Regenerates the decoder vectors and every known answer from the code as it
# is now. Only after a deliberate change of the format, the decoded samples
# or the encoder's output; see README.md. Usage: bash tests/vectors/regenerate.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target kest_make_vectors
build/release/bin/kest_make_vectors tests/vectors
git status --short tests/vectors
