#!/usr/bin/env bash
# Installs the Debian packages that ferlux needs, when missing, for the needs
# named on the command line (default: build test):
#   build    compile, "make install" and "make package"
#   test     the tests, the sanitizer and fuzz builds, the benchmarks, CI
#   runtime  run a ferlux built here (the package's Depends say the same)
# As root it installs; otherwise it prints the one command to run.
set -euo pipefail

# One package a line, so that a package added for one need merges cleanly.
build_packages=(
  build-essential
  cmake
  pkg-config
  libpcap-dev
  libsystemd-dev
  prometheus-cpp-dev
  libmicrohttpd-dev
  libgnutls28-dev
  libyaml-cpp-dev
  libcrypt-dev
  nlohmann-json3-dev
  dpkg-dev
  file
)
test_packages=(
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  iproute2
  iputils-ping
  tcpdump
  tcpreplay
  netcat-openbsd
  groff-base
  man-db
  mandoc
  clang
  clang-format
  libclang-rt-14-dev
  prometheus
  lintian
  systemd
  openssl
  curl
)
runtime_packages=(
  libpcap0.8
  libsystemd0
  libprometheus-cpp-core1.0
  libmicrohttpd12
  libgnutls30
  libyaml-cpp0.7
  libcrypt1
)

needs=("$@")
[ ${#needs[@]} -gt 0 ] || needs=(build test)
packages=()
for need in "${needs[@]}"; do
  case "$need" in
    build) packages+=("${build_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    runtime) packages+=("${runtime_packages[@]}") ;;
    *) echo "usage: $0 [build] [test] [runtime]" >&2; exit 64 ;;
  esac
done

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
