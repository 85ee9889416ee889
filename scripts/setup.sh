#!/usr/bin/env bash
# Installs every Debian package Corvexia needs to build and test, then builds it into build/.
# Runs as root (apt-get) or through sudo when it is available.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev liblzma-dev libbz2-dev libzstd-dev liblz4-dev libbrotli-dev libssl-dev
  nlohmann-json3-dev libtbb-dev libicu-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev
  # the graphical program: Qt 6 with QML, the QML modules its windows use (the folder list one
  # for the folder dialog drawn in QML where the system has none), and a font with
  # Devanagari for the Hindi texts
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-dialogs
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml qml6-module-qtqml-workerscript
  qml6-module-qtquick-shapes qml6-module-qt-labs-folderlistmodel fonts-noto-core
  # Qt's own texts (dialog buttons) in the UI languages that Qt translates
  qt6-translations-l10n
  # the graphical program's tests: an X server without a screen for the renderer fallback,
  # and the desktop entry checker
  xvfb xauth desktop-file-utils
  # tools the tests use to make archives
  7zip zip unzip tar gzip xz-utils bzip2 zstd python3 cksfv rhash libarchive-tools
  # the fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizers, and the
  # symbolizer of their reports
  clang-16 libclang-rt-16-dev llvm-16
  # shells that load the generated completion scripts, and groff for the manual page
  zsh fish elvish groff-base
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
cmake --build build -j"$(nproc)"
