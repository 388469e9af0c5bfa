#!/bin/sh
# Runs a Windows program under Wine with a private prefix, for the tests of
# the Windows build:
#   wine-run.sh DIR PROGRAM [ARGUMENTS...]   run PROGRAM (the emulator of CTest)
#   wine-run.sh DIR --start                  make the prefix, keep a server up
#   wine-run.sh DIR --stop                   end that server
# DIR (inside the build tree) holds the prefix. Headless, quiet, UTF-8. As
# root, Wine runs as uid/gid 65534, who owns DIR, so that what the programs
# do is checked by the file system as for an ordinary user.
set -eu
dir=$1
shift

if [ "$(id -u)" = 0 ]; then
  mkdir -p "$dir"
  chown 65534:65534 "$dir"
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups --"
else
  mkdir -p "$dir"
  as_user=""
fi

unset DISPLAY WAYLAND_DISPLAY
export HOME="$dir" XDG_CACHE_HOME="$dir/cache" XDG_CONFIG_HOME="$dir/config"
export WINEPREFIX="$dir/prefix" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
# No .NET or HTML engine: nothing here needs them, and asking for them is slow.
export WINEDLLOVERRIDES="mscoree,mshtml="

case "${1:-}" in
  --start)
    # The server keeps running between programs (a start costs seconds);
    # --stop ends it. One left by a run that stopped early, or one that
    # listing the tests started, is ended first: one server serves a prefix.
    $as_user wineserver -k </dev/null >/dev/null 2>&1 || true
    $as_user wineserver -w </dev/null >/dev/null 2>&1 || true
    $as_user mkdir -p "$WINEPREFIX"
    # The server's output goes to a file: it must not hold the caller's pipes open.
    if ! { $as_user wineserver -p && $as_user wine wineboot.exe --init; } </dev/null >"$dir/start.log" 2>&1; then
      cat "$dir/start.log" >&2
      exit 1
    fi
    ;;
  --stop)
    $as_user wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    exec $as_user wine "$@"
    ;;
esac
