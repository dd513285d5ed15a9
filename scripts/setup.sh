#!/usr/bin/env bash
# Installs every Debian package and npm module the program and its tests need.
# Idempotent and quiet: packages already present are not touched.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++ clang-16 libclang-rt-16-dev llvm
  liblcms2-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libisal-dev
  libharfbuzz-dev libfreetype-dev libunibreak-dev
  nlohmann-json3-dev libfmt-dev
  libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev
  fonts-noto-cjk python3 python3-fonttools
  libimage-exiftool-perl
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver libx11-dev imagemagick
)
# Node.js and npm may come from outside Debian's packages; only add them when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/web/package.json" ] && [ ! -d "$root/web/node_modules" -o "$root/web/package-lock.json" -nt "$root/web/node_modules" ]; then
  echo "setup: installing page modules"
  (cd "$root/web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  touch "$root/web/node_modules"
fi
