#!/bin/sh
# The tool must be a 32-bit window program that needs only DLLs every Windows has.
# Usage: check_exe.sh OBJDUMP EXE
objdump=$1
exe=$2
headers=$("$objdump" -p "$exe") || exit 1
status=0
echo "$headers" | grep -q 'file format pei-i386' || { echo "not a 32-bit PE executable"; status=1; }
echo "$headers" | grep -q 'Subsystem.*(Windows GUI)' || { echo "not a GUI-subsystem program"; status=1; }
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports: $(echo $dlls)"
[ -n "$dlls" ] || { echo "no import table found"; status=1; }
for dll in $dlls; do
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll|user32.dll|msvcrt.dll|advapi32.dll|gdi32.dll|ntdll.dll) ;;
    *) echo "imports a DLL that is not part of Windows: $dll"; status=1 ;;
  esac
done
exit $status
