#!/usr/bin/env bash
# Installs the kavrin .deb given, runs the installed program and finds its
# manual page, removes the package, and checks that nothing of it is left but
# directories other packages share. Run as root, on a machine where kavrin is
# not installed otherwise.
#   packaging/check_deb.sh build/kavrin_1.0.0_amd64.deb
set -euo pipefail
deb=$1

if dpkg -s kavrin >/dev/null 2>&1; then
  echo "kavrin is installed already: remove it first (dpkg -r kavrin)" >&2
  exit 1
fi
dpkg -i "$deb"
mapfile -t paths < <(dpkg -L kavrin)
tmp=$(mktemp -d)
trap 'dpkg -s kavrin >/dev/null 2>&1 && dpkg -r kavrin >/dev/null; rm -rf "$tmp"' EXIT

echo "== installed:"
printf '%s\n' "${paths[@]}"
[ "$(command -v kavrin)" = /usr/bin/kavrin ]
[ "$(man -w kavrin)" = /usr/share/man/man1/kavrin.1.gz ]
man kavrin 2>/dev/null | grep -q 'kavrin' # the page renders

# The installed program removes a read-only tree, as uid 65534, in a
# directory of that user's.
chmod 755 "$tmp"
mkdir -p "$tmp/w/t/sub"
touch "$tmp/w/t/a" "$tmp/w/t/sub/b"
chown -R 65534:65534 "$tmp/w"
chmod -R a-w "$tmp/w/t"
out=$(cd "$tmp/w" && setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/kavrin -r -v t | tr -d '\r')
expected=$'T\\a\nT\\sub\\b\nT\\sub\nT'
if [ "$out" != "$expected" ] || [ -e "$tmp/w/t" ]; then
  printf '!! installed kavrin: got\n%s\nexpected\n%s\n' "$out" "$expected" >&2
  exit 1
fi
echo "== the installed kavrin removed a read-only tree"

dpkg -r kavrin
if dpkg -s kavrin >/dev/null 2>&1; then
  echo "!! kavrin is still installed after dpkg -r" >&2
  exit 1
fi
left=0
for p in "${paths[@]}"; do
  [ -e "$p" ] || [ -L "$p" ] || continue
  if [ -d "$p" ] && dpkg -S "$p" >/dev/null 2>&1; then
    continue  # another package's directory too
  fi
  echo "!! left after dpkg -r: $p" >&2
  left=1
done
[ "$left" = 0 ]
echo "== dpkg -r removed every file it installed"
