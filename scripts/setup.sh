#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12.
# Idempotent: quiet and quick when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

# `setup.sh fuzz`: only what `make fuzz` adds (clang with libFuzzer).
if [ "${1:-}" = fuzz ]; then
  packages=(clang-14 libclang-rt-14-dev)
else
packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libyaml-cpp-dev nlohmann-json3-dev libgmp-dev zlib1g-dev
  libboost-dev libboost-system-dev libre2-dev libcurl4-openssl-dev
  libjavascriptcoregtk-4.1-dev
  libsqlite3-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  mosquitto mosquitto-clients
  librdkafka-dev librabbitmq-dev rabbitmq-server
  etcd-server etcd-client
  # promtool, which the metrics tests run on the rendered /metrics text.
  prometheus

  nginx-light wrk curl
)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  # Services installed here must not start on their own: tests start them on loopback.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee /usr/sbin/policy-rc.d >/dev/null
    $sudo_cmd chmod +x /usr/sbin/policy-rc.d
    trap '$sudo_cmd rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${1:-}" = fuzz ] && exit 0

if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing nodejs and npm"
  $([ "$(id -u)" -eq 0 ] || echo sudo) apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Script libraries for the runtimes, from the committed lock file.
if [ -f packages/package-lock.json ]; then
  stamp=packages/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s packages/package-lock.json "$stamp"; then
    echo "setup: npm ci in packages/"
    (cd packages && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp packages/package-lock.json "$stamp"
  fi
fi

# The plain Node.js service that the load benchmark runs beside the driver.
if [ -f bench/node-peer/package-lock.json ]; then
  stamp=bench/node-peer/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s bench/node-peer/package-lock.json "$stamp"; then
    echo "setup: npm ci in bench/node-peer/"
    (cd bench/node-peer && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp bench/node-peer/package-lock.json "$stamp"
  fi
fi
