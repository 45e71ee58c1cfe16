#!/usr/bin/env bash
# Builds the native ring tests with ThreadSanitizer and runs them; any race
# report or failed check ends the run with a non-zero status.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

"${CXX:-g++}" -std=c++17 -O1 -g -fsanitize=thread -pthread -Wall -Wextra \
    -o "$out/ring_test" "$src/tests/ring_test.cpp" "$src/byte_ring.cpp"

# ThreadSanitizer cannot map its shadow memory under the high address
# randomisation of newer kernels; running without randomisation avoids that.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    no_aslr=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    "${no_aslr[@]}" "$out/ring_test"
