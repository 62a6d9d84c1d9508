#!/bin/sh
# A Windows build exports the COM entry points and the five sender functions under their plain names,
# and needs no runtime DLL beyond the system's.
set -eu
objdump=$1
dll=$2
[ -f "$dll" ] || { echo "FAIL: $dll not built" >&2; exit 1; }
table=$("$objdump" -p "$dll")
exports=$(printf '%s\n' "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep '^[[:space:]]*\[ *[0-9]' | sed 's/.*\] //' | sort | tr '\n' ' ')
expected="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer vxCreateCamera vxDeleteCamera vxIsConnected vxSendFrame vxWaitForConnection "
if [ "$exports" != "$expected" ]; then
  echo "FAIL: exports are: $exports" >&2
  exit 1
fi
imports=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
for name in $imports; do
  case "$name" in
    kernel32.dll | advapi32.dll | ole32.dll | oleaut32.dll | winmm.dll | msvcrt.dll | user32.dll) ;;
    *) echo "FAIL: imports $name, which is not a system library" >&2; exit 1 ;;
  esac
done
echo "1 passed, 0 failed"
