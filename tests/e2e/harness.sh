# Shared by the end-to-end scripts (sourced): a scratch directory removed on
# exit, failure counting and the final verdict.
set -u

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pt-e2e-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Exit status 1 after any failure, else "ok".
finish() {
  [ "$failures" -eq 0 ] || exit 1
  echo "ok"
}
