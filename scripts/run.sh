#!/usr/bin/env bash
# Installs what is missing, builds, starts a local quorbel-server on the default
# address when none listens there, then runs the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

for program in quorbel quorbel-server; do
  if [ ! -x "build/$program" ]; then
    echo "build/$program is not built yet" >&2
    exit 1
  fi
done

if ! (exec 3<>/dev/tcp/127.0.0.1/7800) 2>/dev/null; then
  build/quorbel-server --listen 127.0.0.1:7800 2>>build/quorbel-server.log &
  echo "started quorbel-server on 127.0.0.1:7800 (log: build/quorbel-server.log)"
fi
exec build/quorbel
