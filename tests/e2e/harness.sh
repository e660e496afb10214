# Shared by the end-to-end scripts (sourced): a scratch directory removed on
# exit, failure counting, running the program for one answer or one refusal,
# reading a field of an answer, and the final verdict.
set -u

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pt-e2e-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

python=/usr/bin/python3

# run NAME ARGS... <input: $program exits with status 0, prints exactly one
# line of compact JSON on standard output (kept in $scratch/NAME.json) and
# nothing on standard error.
run() {
  local name=$1
  shift
  "$program" "$@" >"$scratch/$name.json" 2>"$scratch/err"
  local status=$?
  [ "$status" -eq 0 ] || fail "$name: exit status $status: $(head -c 300 "$scratch/err")"
  [ -s "$scratch/err" ] && fail "$name: standard error not empty"
  "$python" - "$scratch/$name.json" <<'PY' || fail "$name: not one line of compact JSON"
import json, sys
data = open(sys.argv[1], "rb").read()
assert data.endswith(b"\n") and data.count(b"\n") == 1, data[:200]
v = json.loads(data)
assert json.dumps(v, separators=(",", ":")).encode() + b"\n" == data, data[:200]
PY
}

# refused NAME STATUS TEXT ARGS... <input: exit status STATUS, exactly TEXT
# and a line feed on standard error, nothing on standard output.
refused() {
  local name=$1 status=$2 text=$3
  shift 3
  "$program" "$@" >"$scratch/out" 2>"$scratch/err"
  local got=$?
  [ "$got" -eq "$status" ] || fail "$name: exit status $got"
  [ -s "$scratch/out" ] && fail "$name: standard output not empty"
  printf '%s\n' "$text" | cmp -s - "$scratch/err" || fail "$name: standard error: $(head -c 300 "$scratch/err")"
}

# field FILE EXPR: the Python expression EXPR over the JSON value `v` read
# from FILE, printed as compact JSON (or as plain text for a string).
field() {
  "$python" - "$1" "$2" <<'PY'
import json, sys
v = json.load(open(sys.argv[1]))
r = eval(sys.argv[2])
print(r if isinstance(r, str) else json.dumps(r, separators=(",", ":")))
PY
}

# Exit status 1 after any failure, else "ok".
finish() {
  [ "$failures" -eq 0 ] || exit 1
  echo "ok"
}
