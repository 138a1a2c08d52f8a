#!/bin/sh
# Checks what FixTarnel.exe asks of the Windows loader: a 32-bit i386 GUI
# program whose header old loaders accept (subsystem and OS version 4.0),
# importing only the system DLLs and wide entry points the allow-list names.
#
#   check_imports.sh FixTarnel.exe allowed-imports.txt
set -eu
exe=$1
allowed=$2
objdump=i686-w64-mingw32-objdump
failed=0

"$objdump" -f "$exe" | grep -q 'file format pei-i386' || { echo "not a PE32 i386 image: $exe"; failed=1; }
headers=$("$objdump" -p "$exe")
for expected in 'Magic 010b' 'Subsystem 00000002' \
    'MajorSubsystemVersion 4' 'MinorSubsystemVersion 0' \
    'MajorOSystemVersion 4' 'MinorOSystemVersion 0'; do
    field=${expected% *}
    found=$(echo "$headers" | awk -v f="$field" '$1 == f { print $1, $2 }')
    [ "$found" = "$expected" ] || { echo "header: expected '$expected', found '$found'"; failed=1; }
done
# A delay-load table would import DLLs the checks below never see.
echo "$headers" | grep -q '^Entry d 00000000 00000000 Delay Import' ||
    { echo "the program has a delay-load import table"; failed=1; }

# Wide: a Win32 "...W" entry point, or a wide-character C run-time function.
echo "$headers" | awk -v allowed="$allowed" '
    BEGIN {
        while ((getline line < allowed) > 0) {
            n = split(line, field, " ")
            if (n == 2 && field[1] == "dll") dlls[tolower(field[2])] = 1
            else if (n == 3 && field[1] == "wide") wides[tolower(field[2]) " " field[3]] = 1
        }
    }
    function wide(name) {
        return name ~ /[a-z0-9]W(Ex)?$/ || name ~ /^_*(wcs|wmem|w[a-z]*(printf|scanf)|isw|tow|[a-z]*wchar|wfopen|wopen|wgetenv|wstat|wfind|wsystem|wspawn|wexec|wmkdir|wrmdir|wremove|wrename|waccess|wchdir|wgetcwd|wfullpath)/ || name ~ /(mbstowcs|wcstombs|mbtowc|wctomb|btowc|wctob)$/
    }
    /^[A-Za-z]/ { dll = "" }
    /^\tDLL Name: / {
        dll = tolower($3)
        printf "%s%s:", (count++ ? "\n" : ""), dll
        if (!(dll in dlls)) { print "\nDLL not in the allow-list: " dll; bad = 1 }
        next
    }
    dll != "" && /^\t[0-9a-f]+\t/ {
        name = $NF
        printf " %s", name
        if (wide(name) && !((dll " " name) in wides)) { print "\nwide entry point not in the allow-list: " dll " " name; bad = 1 }
    }
    END { print ""; exit bad }
' || failed=1

[ "$failed" -eq 0 ] && echo "imports and header as allowed"
exit "$failed"
