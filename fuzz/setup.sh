#!/bin/sh
# Installs clang and libFuzzer from Debian (as root) and configures build-fuzz; see README.
set -eu
cd "$(dirname "$0")/.."
apt-get install -y clang libfuzzer-14-dev ccache
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DZORV_BUILD_FUZZ=ON -DZORV_BUILD_TESTS=OFF
