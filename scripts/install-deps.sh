#!/bin/sh
# Installs what building and testing skavreld needs on Debian 12, if it is missing.
set -eu
need=""
# clang and its runtimes (libFuzzer, the sanitizers) build the fuzz targets.
# libsystemd-dev and pkgconf: the journal. prometheus brings promtool, which
# checks the metrics and the alert rules; with prometheus-node-exporter, the
# example dashboard's queries are run against a real scrape.
for pkg in g++ cmake make pkgconf libsystemd-dev libgtest-dev util-linux clang libclang-rt-14-dev prometheus \
    prometheus-node-exporter "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || need="$need $pkg"
done
[ -z "$need" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: need root to install:$need" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $need
