#!/usr/bin/env bash
# Installs what building and testing ferlux needs on Debian, when missing.
# As root it installs; otherwise it prints the one command to run.
set -euo pipefail

packages=(build-essential cmake pkg-config libpcap-dev googletest libgtest-dev libgmock-dev
          libbenchmark-dev iproute2 iputils-ping tcpdump tcpreplay netcat-openbsd groff-base man-db mandoc
          clang clang-format libclang-rt-14-dev prometheus-cpp-dev libcivetweb-dev prometheus
          libmicrohttpd-dev libgnutls28-dev libyaml-cpp-dev libcrypt-dev openssl curl)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}"
  echo "Run: sudo apt-get install -y ${missing[*]}"
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
