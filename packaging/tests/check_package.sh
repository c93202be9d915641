#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it the way a user meets
# it, without touching this system: lintian; install into a throwaway root with dpkg --root;
# both programs from their installed paths; the tolvane:// handler as xdg-mime and GIO resolve
# it; an upgrade over the installed package and a removal while the application runs, leaving
# no file behind and the user's data folder as it was. Then `cmake --install` into a prefix with
# spaces, twice, and an uninstall by the install manifest.
#   packaging/tests/check_package.sh BUILD_DIR
# The application part needs xvfb-run and dbus-run-session; without them it is skipped.
set -euo pipefail

build=$(cd "${1:?usage: check_package.sh BUILD_DIR}" && pwd)
cd "$(dirname "$0")/../.."
version=$(sed -n 's/^CPACK_PACKAGE_VERSION "\(.*\)"$/\1/p; s/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$build/CPackConfig.cmake" | head -n 1)
[ -n "$version" ] || {
  echo "no package version in $build/CPackConfig.cmake" >&2
  exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-package.XXXXXX")
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then
    [ ! -s "$scratch/app.pid" ] || kill "$(cat "$scratch/app.pid")" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "check_package: $*" >&2
  exit 1
}
step() { printf -- '-- %s\n' "$*"; }

# --- The package ------------------------------------------------------------------------------
step "cpack"
rm -f "$build"/package/tolvane_*.deb
cpack --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
}
deb=$(ls "$build"/package/tolvane_*.deb)
dpkg-deb --field "$deb" Package Version Section Priority Depends Recommends Installed-Size

step "lintian"
# Errors and warnings fail the check (none is left); the informational tags that remain are
# listed in README.md with the reason each stays.
lintian --display-info --fail-on error,warning "$deb" 2>"$scratch/lintian.err" || {
  cat "$scratch/lintian.err" >&2
  fail "lintian found errors or warnings"
}

step "contents"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/contents"
for f in /usr/bin/tolvane /usr/bin/tolvane-verify /usr/share/applications/com.tolvane.desktop.desktop \
  /usr/share/metainfo/com.tolvane.desktop.metainfo.xml /usr/share/man/man1/tolvane.1.gz \
  /usr/share/man/man1/tolvane-verify.1.gz /usr/share/doc/tolvane/copyright \
  /usr/share/icons/hicolor/16x16/apps/com.tolvane.desktop.png \
  /usr/share/icons/hicolor/512x512/apps/com.tolvane.desktop.png; do
  grep -qx "$f" "$scratch/contents" || fail "the package lacks $f"
done
if grep -E 'tolvane-bridge|/usr/lib/|\.a$' "$scratch/contents"; then
  fail "the package holds files above that are not for users"
fi
dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort >"$scratch/control-files"
if grep -Ev '^\./(control|md5sums)?$' "$scratch/control-files"; then
  fail "the package has maintainer scripts above; the desktop's triggers do their work"
fi

# --- Install, upgrade and removal in a throwaway root -----------------------------------------
root="$scratch/root"
home="$scratch/home"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$home"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The root holds none of the libraries the package depends on; they are this system's.
# dpkg's complaints about them are dropped; any other failure still stops the check.
in_root() {
  dpkg --root="$root" --log=/dev/null --force-depends --force-not-root --force-bad-path "$@" 2>"$scratch/dpkg.err" || {
    cat "$scratch/dpkg.err" >&2
    return 1
  }
}

# A user's data folder, which no install, upgrade or removal may touch.
data="$home/.local/share/com.tolvane.desktop"
mkdir -p "$data"
printf 'the writing of a year\n' >"$data/tolvane.db"
data_before=$(cd "$data" && find . -printf '%p %s %T@\n' | sort)

step "install into a throwaway root"
in_root --install "$deb" >/dev/null
mapfile -t listed < <(in_root --listfiles tolvane)
for f in "${listed[@]}"; do
  [ -e "$root$f" ] || fail "dpkg lists $f, which is not in the root"
  # No link may point at nothing.
  [ ! -L "$root$f" ] || [ -e "$root$f" ] || fail "broken link $f"
done

step "programs from their installed paths"
for program in tolvane tolvane-verify; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$program" --version)
  [ "${out,,}" = "$program $version" ] || fail "$program --version printed '$out', not $program $version"
  env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$program" --help | grep -q -- '--version' ||
    fail "$program --help does not list --version"
done
echo "tolvane $version, tolvane-verify $version"

step "desktop entry and metainfo as installed"
desktop-file-validate "$root/usr/share/applications/com.tolvane.desktop.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.tolvane.desktop.metainfo.xml" >/dev/null
grep -qx 'Exec=tolvane %u' "$root/usr/share/applications/com.tolvane.desktop.desktop" ||
  fail "the packaged desktop entry does not start tolvane from the PATH"

# What desktop-file-utils' trigger does on a real system after any package adds a desktop entry.
update-desktop-database "$root/usr/share/applications"

# The tolvane:// handler as a desktop resolves it, with only the throwaway root's data folders.
scheme_handler() { # DATA_DIRS
  env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_CONFIG_DIRS="$home/no-config" XDG_DATA_DIRS="$1" xdg-mime query default x-scheme-handler/tolvane
}
handler=$(scheme_handler "$root/usr/share")
[ "$handler" = "com.tolvane.desktop.desktop" ] || fail "xdg-mime names '$handler' for tolvane:// links"
echo "xdg-mime: tolvane:// opens with $handler"

step "upgrade over the installed package"
# The same contents under a later version: what an update from the archive does.
repack="$scratch/repack"
dpkg-deb --raw-extract "$deb" "$repack"
sed -i "s/^Version: .*/Version: $version+upgrade/" "$repack/DEBIAN/control"
dpkg-deb --root-owner-group --build "$repack" "$scratch/tolvane-upgrade.deb" >/dev/null
in_root --install "$scratch/tolvane-upgrade.deb" >/dev/null
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" --showformat='${Version}' --show tolvane)" = "$version+upgrade" ] || fail "the upgrade did not install"
"$root/usr/bin/tolvane-verify" --version >/dev/null
in_root --install "$deb" >/dev/null # and back down, over the first install

step "removal while the application runs"
if command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
  mkdir -p "$scratch/app-data" "$scratch/app-home" "$scratch/runtime"
  chmod 700 "$scratch/runtime"
  # TOLVANE_DATA_DIR keeps the running application off the user's data folder above. The inner
  # shell reports the application's own process id, for the SIGTERM below.
  env HOME="$scratch/app-home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CACHE_HOME="$scratch/cache" \
    XDG_STATE_HOME="$scratch/state" TOLVANE_DATA_DIR="$scratch/app-data" TOLVANE_SCREENSHOT="$scratch/app.png" \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
    bash -c '"$1" & echo $! >"$2"; wait $!' _ "$root/usr/bin/tolvane" "$scratch/app.pid" \
    >"$scratch/app.log" 2>&1 &
  app_pid=$!
  # The screenshot is written once the page has loaded: the installed program runs its UI.
  for _ in $(seq 1 600); do
    [ -s "$scratch/app.png" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$scratch/app.png" ] || {
    cat "$scratch/app.log" >&2
    fail "the installed application did not show its page within 60 s"
  }
else
  echo "xvfb-run or dbus-run-session missing: removing without a running application"
fi
rm -f "$root/usr/share/applications/mimeinfo.cache" # the trigger's own file, regenerated on removal
in_root --purge tolvane >/dev/null
if [ -n "$app_pid" ]; then
  kill -0 "$(cat "$scratch/app.pid")" 2>/dev/null || fail "removing the package ended the running application"
  kill -TERM "$(cat "$scratch/app.pid")"
  # SIGTERM closes like the window does: the application ends normally.
  wait "$app_pid" || fail "the application exited with status $? after the package was removed"
  app_pid=
fi
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' \
  -not -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "removal left behind: $left"
[ "$(cd "$data" && find . -printf '%p %s %T@\n' | sort)" = "$data_before" ] ||
  fail "install, upgrade or removal touched the user's data folder"
[ -n "$(scheme_handler "$root/usr/share")" ] && fail "tolvane:// still has a handler after removal"
echo "purged: no file left, data folder untouched"

# --- cmake --install into a prefix with spaces -------------------------------------------------
prefix="$scratch/with space/opt \"tolvane\" \$HOME"
step "cmake --install --prefix '$prefix'"
cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$build/install_manifest.txt" "$scratch/manifest-1"
[ ! -e "$prefix/bin/tolvane-bridge" ] || fail "cmake --install installed the test bridge"
entry="$prefix/share/applications/com.tolvane.desktop.desktop"
desktop-file-validate "$entry"
[ "$("$prefix/bin/tolvane" --version)" = "Tolvane $version" ] || fail "the installed tolvane does not run"
# The Exec line names the program by its full path, quoted: GIO must read back that path.
exec_line=$(grep '^Exec=' "$entry")
expected_exec='Exec="'$(printf '%s' "$prefix/bin/tolvane" | sed 's/[\\"`$]/\\\\&/g')'" %u'
[ "$exec_line" = "$expected_exec" ] || fail "desktop entry has '$exec_line', expected '$expected_exec'"
update-desktop-database "$prefix/share/applications"
gio_says=$(env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_DIRS="$prefix/share" gio mime x-scheme-handler/tolvane 2>&1 || true)
echo "$gio_says" | grep -q "com.tolvane.desktop.desktop" || fail "gio does not find the handler: $gio_says"
rm -f "$prefix/share/applications/mimeinfo.cache"

step "a second install over the first"
cmake --install "$build" --prefix "$prefix" >/dev/null
cmp -s "$scratch/manifest-1" "$build/install_manifest.txt" || fail "the second install installed other files"
desktop-file-validate "$entry"

step "uninstall by the manifest"
while IFS= read -r f || [ -n "$f" ]; do # the manifest ends without a newline
  rm -f -- "$f"
done <"$build/install_manifest.txt"
find "$scratch/with space" -depth -type d -empty -delete
[ ! -e "$scratch/with space" ] || fail "uninstall left: $(find "$scratch/with space" -mindepth 1)"
echo "package and install checks passed"
