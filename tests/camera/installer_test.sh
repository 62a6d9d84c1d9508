#!/bin/sh
# The Linux installer places the library where the host looks for it and writes the registration
# marker; removing undoes both.
set -eu
script=$1
library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

ProgramData="$work/ProgramData" "$script" "$library" >/dev/null
installed="$work/ProgramData/Velko/camera/x64/libvelko-camera.so"
marker="$work/ProgramData/Velko/camera/CLSID/{CCA5965A-2F43-4865-BC87-6FBD2DDF4BBF}/InprocServer32"
cmp -s "$library" "$installed" || fail "library not copied to $installed"
[ "$(cat "$marker")" = "$installed" ] || fail "marker does not name the installed library"

# Installing again replaces the library and keeps one marker.
ProgramData="$work/ProgramData" "$script" "$library" >/dev/null
cmp -s "$library" "$installed" || fail "reinstall changed the library"

ProgramData="$work/ProgramData" "$script" --remover >/dev/null
[ ! -e "$installed" ] || fail "library left after removal"
[ ! -e "$marker" ] || fail "marker left after removal"

if ProgramData="$work/ProgramData" "$script" "$work/missing.so" >/dev/null 2>&1; then
  fail "a missing library was reported as installed"
fi
echo "1 passed, 0 failed"
