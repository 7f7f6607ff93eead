# The tray panel page: Chromium and Japanese fonts for its browser tests, Node.js with npm, and its
# npm packages exactly as the lock file pins them.
debian_packages=(chromium fonts-noto-cjk "${node_packages[@]}")
install_part() {
  tools_node_ensure
  npm_ci_once page
}
