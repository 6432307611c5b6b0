#!/usr/bin/env bash
# Installs what is missing, builds, publishes the demo release, serves it on loopback and starts
# the launcher on it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
echo "Pencere henüz yapılmadı: başlatıcı penceresi sonraki bir sürümde gelecek."
