# The test organisation (testbed/): Node.js with npm, the openssl tool for its per-run
# certificates, and its locked npm packages.
debian_packages=(openssl "${node_packages[@]}")
install_part() {
  tools_node_ensure
  npm_ci_once testbed
}
