#!/usr/bin/env bash
# Installs what building, running and testing Tolvane needs on Debian 12, skipping what is
# already there: the Debian packages below (with apt-get, as root or through sudo), the
# it_IT/en_US UTF-8 locales, and the npm packages of package-lock.json (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config clang clang-format-14 libclang-rt-14-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev libsecret-1-dev libsqlite3-dev libssl-dev
  libbrotli-dev brotli nlohmann-json3-dev libfmt-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run and test
  webkit2gtk-driver xvfb xauth dbus gnome-keyring libsecret-tools at-spi2-core libgl1-mesa-dri
  fonts-dejavu hunspell-it hunspell-en-us hunspell-en-gb locales desktop-file-utils openssl
  # real key events from the X server (journeys that need the window's own shortcuts)
  xdotool
  # packaging checks: the .deb (CPack, dpkg-shlibdeps), its lint, the metainfo and the scheme handler
  dpkg-dev file lintian appstream xdg-utils groff-base libglib2.0-bin
  # export checks: the Word file read back independently, the printed PDF read and rendered
  python3-docx poppler-utils
  # the proof report opened in a second engine (headless, file:// only)
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Language tests start the app under it_IT.UTF-8 and en_US.UTF-8.
if ! locale -a 2>/dev/null | grep -qi '^it_IT\.utf8$' || ! locale -a 2>/dev/null | grep -qi '^en_US\.utf8$'; then
  echo "setup: generating it_IT.UTF-8 and en_US.UTF-8 locales"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  for l in it_IT.UTF-8 en_US.UTF-8; do
    grep -q "^$l UTF-8" /etc/locale.gen 2>/dev/null || echo "$l UTF-8" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  done
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

# npm ci again whenever the lockfile changed since the last install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
fi
