#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
# Idempotent and non-interactive; 'apt-get update' runs at most once.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ lld pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  libsqlite3-dev libexpat1-dev libssl-dev libpq-dev postgresql-15
  libosip2-dev libsofia-sip-ua-dev
  sip-tester tshark
  libasound2-dev libbcg729-dev libavcodec-dev libavutil-dev libpng-dev libspeexdsp-dev
  libfreetype-dev fonts-wqy-microhei
  sox espeak-ng python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Several builds may run this at once: wait for the package lock instead of failing.
APT=(apt-get -o DPkg::Lock::Timeout=900 -q)
$SUDO "${APT[@]}" update
$SUDO "${APT[@]}" install -y --no-install-recommends "${missing[@]}"
