#!/usr/bin/env bash
# The program as built for use loads no shared library at start but the C
# library, libm and p11-kit (Debian ships no archive of it): every other
# library is linked in, so that a one-shot command does not pay the dynamic
# loader's work for libraries it never calls, and each linked-in library runs
# its own code.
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

# GnuTLS's archive holds its own builds of libcrypto's assembly routines
# under the same names; each library must run its own, which picks its
# instructions from its own processor flags (GnuTLS sets its flags only when
# TLS starts). OpenSSL's SHA block functions therefore read OpenSSL's flags.
if [ "$(uname -m)" = x86_64 ]; then
  for routine in sha1_block_data_order sha256_block_data_order sha512_block_data_order; do
    objdump -d --no-show-raw-insn --disassemble="$routine" "$program" >"$scratch/$routine" ||
      fail "objdump cannot read $routine"
    grep -q "<OPENSSL_ia32cap_P>" "$scratch/$routine" ||
      fail "$routine in the program is not libcrypto's: $(grep -o '<[A-Za-z_0-9]*>' "$scratch/$routine" | sort -u | head -5 | tr '\n' ' ')"
  done
fi

finish
