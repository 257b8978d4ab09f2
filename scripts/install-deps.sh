#!/usr/bin/env bash
# Installs the Debian packages quorbel needs, only those missing; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libopus-dev portaudio19-dev libglfw3-dev libimgui-dev nlohmann-json3-dev libboost-dev
  libsndfile1-dev libsoxr-dev libfontconfig-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  xvfb xdotool x11-utils imagemagick libgl1-mesa-dri fonts-dejavu-core fonts-symbola
  sox iproute2 iptables procps python3 clang
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
