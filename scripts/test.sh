#!/usr/bin/env bash
# Runs the whole test suite of a build made by scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build -j"$(nproc)"
# The graphical program's QML, checked against the types it uses.
cmake --build build --target all_qmllint
# Pictures of every component state (looked at, not compared).
QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software build/gui/corvexia-gui-gallery build/gallery
ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
