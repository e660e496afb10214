#!/usr/bin/env bash
# identity init killed (SIGKILL) at staggered moments leaves either no
# directory or a complete identity, and init can run again afterwards, beside
# whatever a killed run left.
#
# Usage: init_interrupted_test.sh PROGRAM
program=$1
source "$(dirname "$0")/harness.sh"

for delay in 0 0.002 0.005 0.01 0.02 0.03 0.05 0.08 0.12 0.17 0.25 0.35; do
  dir="$scratch/id-$delay"
  "$program" identity init "$dir" </dev/null >/dev/null 2>&1 &
  child=$!
  sleep "$delay"
  kill -KILL "$child" 2>/dev/null
  wait "$child" 2>/dev/null
  if [ -e "$dir" ]; then
    run "show-$delay" identity show "$dir" </dev/null
  else
    run "init-again-$delay" identity init "$dir" </dev/null
    run "show-again-$delay" identity show "$dir" </dev/null
  fi
done
# What a killed run leaves beside the directory is hidden.
for left in "$scratch"/*; do
  case "$left" in
    "$scratch"/id-* | "$scratch"/*.json | "$scratch"/err) ;;
    *) fail "left beside the directories: $left" ;;
  esac
done

finish
