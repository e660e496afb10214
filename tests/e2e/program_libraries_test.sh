#!/usr/bin/env bash
# The program as built for use loads no shared library at start but the C
# library, libm and p11-kit (Debian ships no archive of it): every other
# library is linked in, so that a one-shot command does not pay the dynamic
# loader's work for libraries it never calls.
#
# Usage: program_libraries_test.sh PROGRAM
program=$1
source "$(dirname "$0")/harness.sh"

readelf -d "$program" >"$scratch/dynamic" || fail "readelf cannot read $program"
sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' "$scratch/dynamic" >"$scratch/needed"
[ -s "$scratch/needed" ] || fail "no shared library listed: $(head -c 300 "$scratch/dynamic")"
while read -r library; do
  case "$library" in
    # The loader itself is named for the unwinder's lookup of the code's frames.
    libc.so.* | libm.so.* | libp11-kit.so.* | ld-linux-*) ;;
    *) fail "the program loads $library" ;;
  esac
done <"$scratch/needed"

# Position-independent still: the program is placed at a random address.
grep -q '(FLAGS_1).*PIE' "$scratch/dynamic" || fail "the program is not position-independent"

finish
