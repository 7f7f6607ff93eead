#!/usr/bin/env bash
# The C++ toolchain and libraries of the agent.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/apt.sh
apt_ensure build-essential cmake ninja-build ccache lld pkg-config clang libclang-rt-14-dev \
  libsqlite3-dev sqlite3 libexpected-dev libsodium-dev libssl-dev libcurl4-openssl-dev \
  libcpp-httplib-dev libidn2-dev nlohmann-json3-dev libtomlplusplus-dev libasio-dev libbrotli-dev \
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libsecret-1-dev libicu-dev \
  libgtest-dev libgmock-dev libbenchmark-dev minisign \
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools openssl
# The black-box tests send what another local account would, as that account, with curl.
apt_ensure curl
# A window manager for the tests of the panel window's frame.
apt_ensure metacity
# The machine may carry its own Node.js with npm bundled; Debian's npm would clash with it.
npm_ensure
