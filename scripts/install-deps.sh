#!/usr/bin/env bash
# Installs the Debian packages Zephra builds and tests with. Safe to run again.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-image-formats-plugins libqt6svg6
  libgl-dev
  nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  portaudio19-dev libjpeg62-turbo-dev libx11-dev libxtst-dev libxfixes-dev libxext-dev libxrandr-dev
  libgmp-dev libsecret-1-dev
  dbus-daemon dbus-bin gnome-keyring
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-xserver-utils xdotool xclip x11-utils ripgrep python3 python3-cryptography
  ccache
  libicu-dev
  # The interface's Chinese texts and the emoji of the chat's step lines
  # are drawn with these; without them they show as empty boxes.
  fonts-noto-cjk fonts-noto-color-emoji
  # Qt's own texts (the standard buttons "OK", "Cancel") in the interface
  # language.
  qt6-translations-l10n
  # A compositing manager the desktop tests start and stop (translucent
  # windows with and without one).
  xcompmgr
  # A Wayland compositor with a headless back end and Qt's Wayland plugin:
  # the desktop tests that run the program off X11.
  weston qt6-wayland
  # The Windows test program: cross compiler and Wine.
  g++-mingw-w64-x86-64 wine wine64
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js and npm come with the machine on some images (their own packaging);
# take Debian's only when there is none.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
