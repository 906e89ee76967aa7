#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libcurl4-openssl-dev nlohmann-json3-dev
  libicu-dev libbrotli-dev brotli gpgv zlib1g-dev liblzma-dev libzstd-dev libbz2-dev
  libgtest-dev googletest libbenchmark-dev
  nodejs
  xvfb openbox dbus dbus-x11 gnome-keyring libsecret-tools python3 gpg
  clang-16 libclang-rt-16-dev llvm-16
  g++-mingw-w64-x86-64-posix wine64 osslsigncode msitools
  xdotool x11-utils wmctrl imagemagick curl iproute2 util-linux openssl ca-certificates binutils
  dpkg xz-utils zstd bzip2 gzip  # the update tests build and repack real packages
  bubblewrap xdg-dbus-proxy  # the web processes' sandbox, which the shell turns on
  # the offline page's satellite (U+1F4E1) is an empty box without a colour emoji font
  fonts-noto-color-emoji
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
