#!/usr/bin/env bash
# Installs the Debian packages QuillMarsh needs; quiet and quick when all are present.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config python3 lld
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-private-dev qt6-websockets-dev qt6-multimedia-dev
  qt6-httpserver-dev libboost-dev
  libopencv-dev libtesseract-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-fra tesseract-ocr-deu
  tesseract-ocr-ita tesseract-ocr-spa tesseract-ocr-por tesseract-ocr-chi-sim tesseract-ocr-chi-tra
  tesseract-ocr-jpn tesseract-ocr-kor tesseract-ocr-rus tesseract-ocr-ukr fonts-dejavu-core fonts-wqy-microhei
  libsqlite3-dev sqlite3 libcmark-dev libzip-dev libicu-dev libsimdjson-dev
  fonts-materialdesignicons-webfont python3-onnx
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcjose-dev libjansson-dev qtkeychain-qt6-dev libsecret-1-dev libsecret-tools dbus gnome-keyring
  xvfb xauth xdotool curl
  clang-14 libclang-rt-14-dev hyperfine
  libqt6sql6-sqlite libqt6sql6-psql postgresql locales libpq-dev libsodium-dev libssl-dev libcjose-dev libjansson-dev
  openbox wmctrl x11-utils libxcb1-dev imagemagick
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
