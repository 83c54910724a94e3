#!/bin/sh
# usage: check_exe.sh STRIP OBJDUMP PROGRAM.exe MOST_BYTES
# The program as the zip holds it (stripped) is at most MOST_BYTES, and imports no DLL but
# those every Windows has: a zip with one .exe that needs nothing installed.
set -eu
strip=$1 objdump=$2 program=$3 most=$4
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
"$strip" -o "$stripped" "$program"
size=$(wc -c <"$stripped")
echo "stripped: $size bytes (at most $most)"
[ "$size" -le "$most" ] || { echo "too big"; exit 1; }
dlls=$("$objdump" -p "$stripped" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "imports:" $dlls
for dll in $dlls; do
    case $dll in
    kernel32.dll | msvcrt.dll | ole32.dll | oleaut32.dll | windowscodecs.dll | user32.dll | advapi32.dll) ;;
    *) echo "imports $dll, which Windows does not carry"; exit 1 ;;
    esac
done
