#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need; does nothing when all are there.
# Works as root, and through sudo otherwise.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config binutils
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # peers that check written files and write files to read; JSON of ffprobe's reports
  ffmpeg libjsoncpp-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
