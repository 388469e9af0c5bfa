#!/bin/sh
# Runs a Windows program under Wine with a private prefix, for the tests of
# the Windows build:
#   wine-run.sh DIR PROGRAM [ARGUMENTS...]   run PROGRAM (the emulator of CTest)
#   wine-run.sh DIR --start                  make the prefix, keep a server up
#   wine-run.sh DIR --stop                   end that server, remove the prefix
# DIR (inside the build tree) names the prefix, which lives in a scratch
# directory of the temporary directory: as root, Wine runs as uid/gid 65534,
# who owns that directory, so that what the programs do is checked by the
# file system as for an ordinary user, and who must reach everything Wine
# touches, wherever the build tree is (a clone in a private directory too).
# A program that user cannot reach is run from a copy there; so is a run
# whose current directory it cannot reach. Headless, quiet, UTF-8.
set -eu
dir=$1
shift

# One scratch directory per build tree and temporary directory.
scratch="${TMPDIR:-/tmp}/kavrin-wine-$(printf '%s' "$dir" | cksum | cut -d ' ' -f 1)"
mkdir -p "$scratch"
if [ "$(id -u)" = 0 ]; then
  chown 65534:65534 "$scratch"
  chmod 755 "$scratch"
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups --"
else
  as_user=""
fi

unset DISPLAY WAYLAND_DISPLAY
export HOME="$scratch" XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config"
# The server's socket goes into a directory it makes in TMPDIR.
export TMPDIR="$scratch/tmp"
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
# No .NET or HTML engine: nothing here needs them, and asking for them is slow.
export WINEDLLOVERRIDES="mscoree,mshtml="

case "${1:-}" in
  --start)
    # The server keeps running between programs (a start costs seconds);
    # --stop ends it. One left by a run that stopped early, or one that
    # listing the tests started, is ended first: one server serves a prefix.
    $as_user wineserver -k </dev/null >/dev/null 2>&1 || true
    $as_user wineserver -w </dev/null >/dev/null 2>&1 || true
    $as_user mkdir -p "$WINEPREFIX" "$TMPDIR"
    # The server's output goes to a file: it must not hold the caller's pipes open.
    if ! { $as_user wineserver -p && $as_user wine wineboot.exe --init; } </dev/null >"$scratch/start.log" 2>&1; then
      cat "$scratch/start.log" >&2
      exit 1
    fi
    ;;
  --stop)
    $as_user wineserver -k </dev/null >/dev/null 2>&1 || true
    $as_user wineserver -w </dev/null >/dev/null 2>&1 || true
    rm -rf "$scratch"
    ;;
  *)
    program=$1
    shift
    if ! $as_user test -r "$program"; then
      # Copied under a name of its own path, and renamed into place whole:
      # another run may be starting the same program.
      copy="$scratch/bin/$(printf '%s' "$program" | cksum | cut -d ' ' -f 1)-$(basename "$program")"
      if ! cmp -s "$program" "$copy" 2>/dev/null; then
        mkdir -p "$scratch/bin"
        cp "$program" "$copy.$$"
        chmod 755 "$copy.$$"
        mv -f "$copy.$$" "$copy"
      fi
      program=$copy
    fi
    $as_user test -d "$PWD" || cd "$scratch"
    exec $as_user wine "$program" "$@"
    ;;
esac
