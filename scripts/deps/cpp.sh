# The C++ toolchain and libraries of the agent; curl, with which the black-box tests send what
# another local account would, as that account; metacity, a window manager for the tests of the
# panel window's frame; and Node.js with npm for the build's tools (the page's build).
debian_packages=(build-essential cmake ninja-build ccache lld pkg-config clang libclang-rt-dev
  libsqlite3-dev sqlite3 libexpected-dev libsodium-dev libssl-dev libcurl4-openssl-dev
  libcpp-httplib-dev libidn2-dev nlohmann-json3-dev libtomlplusplus-dev libasio-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libsecret-1-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev minisign
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools openssl curl metacity "${node_packages[@]}")
# When the machine's Node.js is older than the tools need, the release they run on.
install_part() {
  tools_node_ensure
}
