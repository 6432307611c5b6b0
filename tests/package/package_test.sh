#!/usr/bin/env bash
# The Debian packages, made by CPack from this build the way `cmake --build build --target package`
# makes them, and checked as dpkg, lintian, the desktop and a player see them: their names, exact
# file lists, dependencies and fields, lintian without an error or a warning, hardened programs,
# the desktop entry and AppStream description (through their validators), icons of the size their
# folder says, manual pages that render, an install into a clean root from which the programs run,
# and a purge that leaves nothing behind.
#
#   tests/package/package_test.sh BUILD_DIR VERSION APP_ID
set -euo pipefail
build=$1 version=$2 app=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# ---- The packages --------------------------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$work/out/tarvo2_${version}_$arch.deb
studio=$work/out/tarvo2-studio_${version}_$arch.deb
for package in "$deb" "$studio"; do
  [ -f "$package" ] || { ls "$work/out"; echo "FAILED: no $(basename "$package")"; exit 1; }
done

# Each package's exact files: the player's package and the studio's.
player_files=(
  /usr/bin/tarvo2-launcher /usr/bin/tarvo2-update
  "/usr/share/applications/$app.desktop"
  "/usr/share/metainfo/$app.metainfo.xml"
  /usr/share/man/man1/tarvo2-launcher.1.gz /usr/share/man/man1/tarvo2-update.1.gz
  /usr/share/doc/tarvo2/copyright /usr/share/doc/tarvo2/changelog.gz
  "/usr/share/icons/hicolor/scalable/apps/$app.svg"
)
for size in 16 24 32 48 64 128 256 512; do
  player_files+=("/usr/share/icons/hicolor/${size}x${size}/apps/$app.png")
done
studio_files=(
  /usr/bin/tarvo2-publish /usr/bin/tarvo2-seal
  /usr/share/man/man1/tarvo2-publish.1.gz /usr/share/man/man1/tarvo2-seal.1.gz
  /usr/share/doc/tarvo2-studio/copyright /usr/share/doc/tarvo2-studio/changelog.gz
)
check_files() { # DEB FILE...
  local package=$1
  shift
  dpkg-deb --fsys-tarfile "$package" | tar -t | sed -n 's|^\./|/|; /[^/]$/p' | sort >"$work/files"
  printf '%s\n' "$@" | sort >"$work/expected"
  diff -u "$work/expected" "$work/files" \
    || fail "$(basename "$package"): its files differ from the list above (- expected, + packaged)"

  # Programs executable, everything else readable by all and written by root alone.
  dpkg-deb -c "$package" | awk '$1 !~ /^d/ && $2 != "root/root" { print "owner " $2 ": " $6 }
    $6 ~ /\/bin\/./ && $1 != "-rwxr-xr-x" { print "mode " $1 ": " $6 }
    $6 !~ /\/bin\// && $1 ~ /^-/ && $1 != "-rw-r--r--" { print "mode " $1 ": " $6 }' >"$work/modes"
  [ ! -s "$work/modes" ] || fail "$(basename "$package"): owners or modes: $(cat "$work/modes")"
}
check_files "$deb" "${player_files[@]}"
check_files "$studio" "${studio_files[@]}"

# The fields: names, version, sections, and what each needs and suggests.
field() { dpkg-deb -f "$1" "$2"; }
has() { [[ ", $1," == *", $2 "* || ", $1," == *", $2,"* ]]; } # LIST NAME: NAME is in LIST
depends=$(field "$deb" Depends)
for needed in ca-certificates libcurl4 libssl3 libarchive13 libplist3 libqt6widgets6; do
  has "$depends" "$needed" || fail "tarvo2 Depends lacks $needed: $depends"
done
studio_depends=$(field "$studio" Depends)
for needed in libssl3 libarchive13; do
  has "$studio_depends" "$needed" || fail "tarvo2-studio Depends lacks $needed: $studio_depends"
done
has "$studio_depends" libqt6widgets6 && fail "tarvo2-studio depends on Qt: $studio_depends"
[[ "$depends $studio_depends" != *-dev* ]] || fail "Depends names a development package: $depends; $studio_depends"
suggests=$(field "$studio" Suggests)
for suggested in rsync rclone openssh-client; do
  has "$suggests" "$suggested" || fail "tarvo2-studio Suggests lacks $suggested: $suggests"
done
rows=(
  # package  field    expected
  "$deb      Package  tarvo2"
  "$deb      Version  $version"
  "$deb      Section  net"
  "$studio   Package  tarvo2-studio"
  "$studio   Version  $version"
  "$studio   Section  utils"
)
for row in "${rows[@]}"; do
  read -r package name expected <<<"$row"
  [ "$(field "$package" "$name")" = "$expected" ] \
    || fail "$(basename "$package"): $name is $(field "$package" "$name"), not $expected"
done

# lintian: no error and no warning (an override names its reason beside it); and the programs
# built with the distribution's hardening, which lintian reports as information only.
for package in "$deb" "$studio"; do
  lintian --display-info --fail-on none "$package" >"$work/lintian.log" 2>&1 \
    || { cat "$work/lintian.log"; fail "lintian did not run on $(basename "$package")"; }
  if grep -E '^(E|W): ' "$work/lintian.log" >"$work/lintian.bad"; then
    fail "lintian on $(basename "$package"):"$'\n'"$(cat "$work/lintian.bad")"
  fi
  if grep -E '^[EWI]: .* hardening-' "$work/lintian.log" >"$work/lintian.bad"; then
    fail "$(basename "$package") is not hardened:"$'\n'"$(cat "$work/lintian.bad")"
  fi
done

# ---- Installed into a clean root -----------------------------------------------------------------
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
find "$root" >"$work/before"
# The clean root has no libraries; the programs run against this system's.
dpkg_root() { dpkg --root="$root" --force-not-root --force-depends --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1; }
dpkg_root --install "$deb" "$studio" || { cat "$work/dpkg.log"; exit 1; }
for package in tarvo2 tarvo2-studio; do
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$package")" = "install ok installed" ] \
    || fail "dpkg does not list $package as installed"
done

out=$("$root/usr/bin/tarvo2-update" --version) || fail "tarvo2-update --version exited with $?"
[ "$out" = "tarvo2-update $version" ] || fail "tarvo2-update --version printed: $out"
# The launcher answers without a display and without opening a window.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$root/usr/bin/tarvo2-launcher" --version) \
  || fail "tarvo2-launcher --version exited with $?"
[ "$out" = "tarvo2-launcher $version" ] || fail "tarvo2-launcher --version printed: $out"

desktop-file-validate "$root/usr/share/applications/$app.desktop" || fail "desktop-file-validate"
grep -qx "Icon=$app" "$root/usr/share/applications/$app.desktop" || fail "the desktop entry names another icon"
grep -qx "Exec=tarvo2-launcher" "$root/usr/share/applications/$app.desktop" || fail "the desktop entry starts another program"
# English for every desktop, Turkish on a Turkish one: a search for "game" finds the launcher.
entry=$root/usr/share/applications/$app.desktop
for line in "GenericName=Game Launcher" "GenericName\[tr\]=Oyun başlatıcı" \
  "Comment=Keeps the game Tarvo2 up to date and starts it" "Comment\[tr\]=Tarvo2 oyununu güncel tutar ve başlatır" \
  "Keywords=.*;game;.*" "Keywords\[tr\]=.*;oyun;.*"; do
  grep -qx "$line" "$entry" || fail "the desktop entry has no line $line"
done
metainfo=$root/usr/share/metainfo/$app.metainfo.xml
for part in '<screenshot type="default">' '<image type="source" ' '<content_attribute id=' '<url type="bugtracker">https://' \
  '<summary xml:lang="tr">'; do
  grep -qF "$part" "$metainfo" || fail "the AppStream description has no $part"
done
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
  for section in KULLANIM "İLGİLİ DOSYALAR" "İLGİLİ BELGELER"; do
    grep -q "^$section" "$work/man.txt" || fail "man $program has no $section section"
  done
  # The page's date, in its last line as man shows it.
  tail -n 1 "$work/man.txt" | grep -Eq '[0-9]{4}-[0-9]{2}-[0-9]{2}' || fail "man $program has no date"
  # The page says what the program's help says: every option of the help is in it.
  for option in $("$root/usr/bin/$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" "$work/man.txt" || fail "man $program lacks $option"
  done
done

# ---- Purged: nothing of it is left ---------------------------------------------------------------
dpkg_root --purge tarvo2 tarvo2-studio || { cat "$work/dpkg.log"; exit 1; }
find "$root" | grep -v "^$root/var/lib/dpkg/" | sort >"$work/after"
grep -v "^$root/var/lib/dpkg/" "$work/before" | sort | diff -u - "$work/after" || fail "the purge left files behind (+)"
for package in tarvo2 tarvo2-studio; do
  [ ! -e "$root/var/lib/dpkg/info/$package.list" ] || fail "dpkg still lists the files of $package"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "packages: $(basename "$deb") (${#player_files[@]} files), $(basename "$studio") (${#studio_files[@]} files):" \
  "lintian clean, install, run and purge cleanly"
