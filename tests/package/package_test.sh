#!/usr/bin/env bash
# The Debian package, made by CPack from this build the way `cmake --build build --target package`
# makes it, and checked as dpkg, the desktop and a player see it: its name, its exact file list,
# its dependencies, the desktop entry and AppStream description (through their validators), icons
# of the size their folder says, manual pages that render, an install into a clean root from which
# the programs run, and a purge that leaves nothing behind.
#
#   tests/package/package_test.sh BUILD_DIR VERSION APP_ID
set -euo pipefail
build=$1 version=$2 app=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# ---- The package ---------------------------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb=$work/out/tarvo2_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$work/out"; echo "FAILED: no $(basename "$deb")"; exit 1; }

expected=(
  /usr/bin/tarvo2-launcher /usr/bin/tarvo2-publish /usr/bin/tarvo2-seal /usr/bin/tarvo2-update
  "/usr/share/applications/$app.desktop"
  "/usr/share/metainfo/$app.metainfo.xml"
  /usr/share/man/man1/tarvo2-launcher.1.gz /usr/share/man/man1/tarvo2-publish.1.gz
  /usr/share/man/man1/tarvo2-seal.1.gz /usr/share/man/man1/tarvo2-update.1.gz
  "/usr/share/icons/hicolor/scalable/apps/$app.svg"
)
for size in 16 24 32 48 64 128 256 512; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$app.png")
done
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|; /[^/]$/p' | sort >"$work/files"
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
diff -u "$work/expected" "$work/files" || fail "the package's files differ from the list above (- expected, + packaged)"

# Programs executable, everything else readable by all and written by root alone.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $2 != "root/root" { print "owner " $2 ": " $6 }
  $6 ~ /\/bin\/./ && $1 != "-rwxr-xr-x" { print "mode " $1 ": " $6 }
  $6 !~ /\/bin\// && $1 ~ /^-/ && $1 != "-rw-r--r--" { print "mode " $1 ": " $6 }' >"$work/modes"
[ ! -s "$work/modes" ] || fail "owners or modes: $(cat "$work/modes")"

depends=$(dpkg-deb -f "$deb" Depends)
for needed in ca-certificates libcurl4 libssl3 libarchive13 libplist3 libqt6widgets6; do
  [[ ", $depends," == *", $needed "* || ", $depends," == *", $needed,"* ]] || fail "Depends lacks $needed: $depends"
done
[[ "$depends" != *-dev* ]] || fail "Depends names a development package: $depends"
[ "$(dpkg-deb -f "$deb" Package)" = tarvo2 ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"

# ---- Installed into a clean root -----------------------------------------------------------------
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
find "$root" >"$work/before"
# The clean root has no libraries; the programs run against this system's.
dpkg_root() { dpkg --root="$root" --force-not-root --force-depends --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1; }
dpkg_root --install "$deb" || { cat "$work/dpkg.log"; exit 1; }
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tarvo2)" = "install ok installed" ] \
  || fail "dpkg does not list tarvo2 as installed"

out=$("$root/usr/bin/tarvo2-update" --version) || fail "tarvo2-update --version exited with $?"
[ "$out" = "tarvo2-update $version" ] || fail "tarvo2-update --version printed: $out"
# The launcher answers without a display and without opening a window.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$root/usr/bin/tarvo2-launcher" --version) \
  || fail "tarvo2-launcher --version exited with $?"
[ "$out" = "tarvo2-launcher $version" ] || fail "tarvo2-launcher --version printed: $out"

desktop-file-validate "$root/usr/share/applications/$app.desktop" || fail "desktop-file-validate"
grep -qx "Icon=$app" "$root/usr/share/applications/$app.desktop" || fail "the desktop entry names another icon"
grep -qx "Exec=tarvo2-launcher" "$root/usr/share/applications/$app.desktop" || fail "the desktop entry starts another program"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app.metainfo.xml" >"$work/appstream.log" 2>&1 \
  || { cat "$work/appstream.log"; fail "appstreamcli validate"; }

for size in 16 24 32 48 64 128 256 512; do
  picture=$root/usr/share/icons/hicolor/${size}x${size}/apps/$app.png
  file -b "$picture" | grep -q "^PNG image data, $size x $size," || fail "$picture: $(file -b "$picture")"
done
grep -q '<svg ' "$root/usr/share/icons/hicolor/scalable/apps/$app.svg" || fail "the scalable icon is no SVG"

for program in tarvo2-launcher tarvo2-update tarvo2-publish tarvo2-seal; do
  page=$root/usr/share/man/man1/$program.1.gz
  if ! MANWIDTH=80 man --warnings=w -l "$page" >"$work/man.txt" 2>"$work/man.err" || [ -s "$work/man.err" ]; then
    fail "man $program: $(cat "$work/man.err")"
  fi
  grep -q "^KULLANIM" "$work/man.txt" || fail "man $program has no KULLANIM section"
  # The page says what the program's help says: every option of the help is in it.
  for option in $("$root/usr/bin/$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" "$work/man.txt" || fail "man $program lacks $option"
  done
done

# ---- Purged: nothing of it is left ---------------------------------------------------------------
dpkg_root --purge tarvo2 || { cat "$work/dpkg.log"; exit 1; }
find "$root" | grep -v "^$root/var/lib/dpkg/" | sort >"$work/after"
grep -v "^$root/var/lib/dpkg/" "$work/before" | sort | diff -u - "$work/after" || fail "the purge left files behind (+)"
[ ! -e "$root/var/lib/dpkg/info/tarvo2.list" ] || fail "dpkg still lists the package's files"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package: $(basename "$deb"), ${#expected[@]} files, installs, runs and purges cleanly"
