#!/usr/bin/env bash
# Installs from Debian packages what a command needs. Idempotent: installs only what is missing,
# and touches nothing when everything is present.
#   scripts/setup.sh example   the compiler, CMake, pkg-config, OpenSSL and xxHash: the library
#                              and the examples
#   scripts/setup.sh [test]    those, plus GoogleTest, Google Benchmark, ENet (the benchmarks'
#                              reference) and clang with its sanitizer and libFuzzer runtimes
set -euo pipefail

library=(g++ make cmake pkg-config libssl-dev libxxhash-dev)
case "${1:-test}" in
  example) packages=("${library[@]}") ;;
  test) packages=("${library[@]}" libgtest-dev libbenchmark-dev libenet-dev clang libclang-rt-14-dev) ;;
  *) echo "usage: scripts/setup.sh [example|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: not running as root and sudo is not installed; as root, run" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    echo "setup: then run this command again" >&2
    exit 1
  fi
  as_root=(sudo)
fi

echo "setup: installing ${missing[*]}"
# env carries the setting past sudo, which would otherwise drop it from the environment.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
