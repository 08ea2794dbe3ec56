#!/usr/bin/env bash
# Checks the Debian package: its metadata and contents, the desktop entry with the
# velm: link handler, the AppStream metadata, and that the binary unpacked into a
# temporary root starts.
#   tests/package/check-deb.sh PACKAGE.deb VERSION
set -euo pipefail
deb="$1" version="$2"
tmp="$(mktemp -d /tmp/velmora-deb-check.XXXXXX)"
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@" >"$tmp/out" 2>&1; then
    echo "ok   $what"
  else
    echo "FAIL $what"; sed 's/^/     /' "$tmp/out"; failures=$((failures + 1))
  fi
}
field() { dpkg-deb --field "$deb" "$1"; }
equals() { [[ "$1" == "$2" ]] || { echo "expected '$2', got '$1'"; return 1; }; }
depends_on() {
  local deps; deps="$(field Depends)"
  for p in "$@"; do grep -Eq "(^|, )$p( |,|$)" <<<"$deps" || { echo "Depends lacks $p: $deps"; return 1; }; done
}

check "package name" equals "$(field Package)" velmora
check "version" equals "$(field Version)" "$version"
check "architecture" equals "$(field Architecture)" amd64
check "runtime libraries and codecs in Depends" depends_on libwebkitgtk-6.0-4 libgtk-4-1 libsoup-3.0-0 \
  libbrotli1 libsodium23 libsecret-1-0 libc6 gstreamer1.0-plugins-good gstreamer1.0-libav

contents() { dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort; }
expected_contents() {
  printf '%s\n' ./usr/bin/velmora ./usr/share/applications/app.velmora.desktop.desktop \
    ./usr/share/icons/hicolor/scalable/apps/app.velmora.desktop.svg \
    ./usr/share/metainfo/app.velmora.desktop.metainfo.xml | sort
}
check "contents: the binary, desktop entry, icon and metadata, nothing else" diff <(expected_contents) <(contents)
check "the binary is executable" bash -c "dpkg-deb --contents '$deb' | grep -q '^-rwxr-xr-x root/root .* ./usr/bin/velmora$'"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
desktop="$root/usr/share/applications/app.velmora.desktop.desktop"
check "desktop entry is valid" desktop-file-validate "$desktop"
check "desktop entry handles velm: links" grep -qx 'MimeType=x-scheme-handler/velm;' "$desktop"
check "desktop entry passes the link to the app" grep -qx 'Exec=velmora %u' "$desktop"
check "AppStream metadata is valid" appstreamcli validate --no-net "$root/usr/share/metainfo/app.velmora.desktop.metainfo.xml"
# With the unpacked root as the only data folder, and its link cache made as the
# desktop-file-utils trigger makes it on install, velm: links resolve to the app.
update-desktop-database "$root/usr/share/applications"
check "velm: links open the app" bash -c "PATH='$root/usr/bin':\$PATH HOME='$tmp/home' XDG_DATA_HOME='$tmp/home/data' \
  XDG_CONFIG_HOME='$tmp/home/config' XDG_DATA_DIRS='$root/usr/share' gio mime x-scheme-handler/velm \
  | grep -q \"Default application for .x-scheme-handler/velm.: app.velmora.desktop.desktop\""
check "the unpacked binary answers --version" equals "$("$root/usr/bin/velmora" --version)" "$version"

# Opening a velm: link starts the unpacked app with the link (when a display is at hand).
opens_link() {
  local home="$tmp/home" exe="$root/usr/bin/velmora" link="velm://anime/1"
  mkdir -p "$home/data" "$home/run" && chmod 700 "$home/run"
  PATH="$root/usr/bin:$PATH" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_DATA_DIRS="$root/usr/share:/usr/share" XDG_RUNTIME_DIR="$home/run" \
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 GDK_BACKEND=x11 VELMORA_SERVICE=http://127.0.0.1:9 \
    gio open "$link" || return 1
  for _ in $(seq 100); do
    for p in /proc/[0-9]*; do
      [[ "$(readlink "$p/exe" 2>/dev/null)" == "$exe" ]] && { app_pid="${p#/proc/}"; break 2; }
    done
    sleep 0.1
  done
  [[ -n $app_pid ]] || { echo "no process of $exe started"; return 1; }
  tr '\0' ' ' <"/proc/$app_pid/cmdline" | grep -qF "$link" || { echo "started without the link"; return 1; }
  # It opens its window and keeps running.
  for _ in $(seq 100); do [[ -S "$home/run/app.velmora.desktop.sock" ]] && break; sleep 0.1; done
  sleep 3
  kill -0 "$app_pid" 2>/dev/null || { echo "the app ended early"; return 1; }
  kill -TERM "$app_pid"
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && { echo "the app did not end on SIGTERM"; return 1; }
  app_pid=""
}
skipped=0
if [[ -n "${DISPLAY:-}" ]]; then
  check "opening a velm: link starts the unpacked app with the link" opens_link
elif [[ "${CI:-}" == true ]]; then
  # Under CI a display is always provided: without one the check has lost its reason to run.
  echo "FAIL opening a velm: link (no display under CI)"; failures=$((failures + 1))
else
  echo "skip opening a velm: link (no display)"; skipped=$((skipped + 1))
fi

if ((failures)); then echo "package checks: $failures failed"; exit 1; fi
if ((skipped)); then echo "package checks: the others passed, $skipped skipped"; exit 0; fi
echo "package checks: all passed"
