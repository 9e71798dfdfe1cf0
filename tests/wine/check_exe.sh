#!/bin/sh
# A program must be a 32-bit PE of the given subsystem that imports only the DLLs named,
# all of them part of every Windows.
# Usage: check_exe.sh OBJDUMP EXE GUI|CUI DLL...
objdump=$1
exe=$2
subsystem=$3
shift 3
allowed=$(echo "$*" | tr 'A-Z' 'a-z')
headers=$("$objdump" -p "$exe") || exit 1
status=0
echo "$headers" | grep -q 'file format pei-i386' || { echo "not a 32-bit PE executable"; status=1; }
echo "$headers" | grep -q "Subsystem.*(Windows $subsystem)" || { echo "not a $subsystem-subsystem program"; status=1; }
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports: $(echo $dlls)"
[ -n "$dlls" ] || { echo "no import table found"; status=1; }
for dll in $dlls; do
  case " $allowed " in
    *" $(echo "$dll" | tr 'A-Z' 'a-z') "*) ;;
    *) echo "imports a DLL that is not part of Windows: $dll"; status=1 ;;
  esac
done
exit $status
