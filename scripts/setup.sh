#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the demo.
# Quiet when everything is there already; uses sudo when not run as root.
#
# Two of them come with a system service: openssh-server (ssh) and nginx-light (nginx). The tests
# and the demo start their own sshd and nginx on loopback and need only the programs, so these are
# installed without starting their services (a policy-rc.d that forbids it, unless the machine has
# its own), and the output says so: their services are enabled as Debian installs them and start
# at the next boot unless disabled.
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
  dpkg-dev file man-db desktop-file-utils appstream lintian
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
services=()
for p in "${missing[@]}"; do
  case $p in
    openssh-server) services+=(ssh) ;;
    nginx-light) services+=(nginx) ;;
  esac
done
policy=/usr/sbin/policy-rc.d
held=no
if [ ${#services[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  held=yes
  # Exit status 101: "action forbidden", which invoke-rc.d and deb-systemd-invoke obey.
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 0755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [ ${#services[@]} -gt 0 ]; then
  if [ "$held" = yes ]; then
    echo "Not: sistem hizmetleri (${services[*]}) kuruldu ama başlatılmadı."
  else
    echo "Not: sistem hizmetleri (${services[*]}) kuruldu; başlayıp başlamadıklarını bu makinenin $policy dosyası belirler."
  fi
  echo "Testler kendi sshd ve nginx süreçlerini yalnızca 127.0.0.1 üzerinde başlatır. Bu hizmetler"
  echo "bir sonraki açılışta başlar; istemiyorsanız: sudo systemctl disable ${services[*]}"
fi
