#!/usr/bin/env bash
# Runs the whole test suite of a build made by scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build -j"$(nproc)"
# The graphical program's QML, checked against the types it uses.
cmake --build build --target all_qmllint
ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
