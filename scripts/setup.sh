#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the demo.
# Quiet when everything is there already; uses sudo when not run as root.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git clang-format
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libsimdjson-dev libarchive-dev libplist-dev libzstd-dev
  libxrandr-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light xvfb xauth imagemagick fonts-dejavu-core x11-utils xdotool
  dbus-daemon dbus-bin at-spi2-core python3-pyatspi
  curl zip unzip procps python3 locales
  dpkg-dev file man-db desktop-file-utils appstream
  rsync rclone openssh-client openssh-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Eksik paketler kuruluyor: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
