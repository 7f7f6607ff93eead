# The MCP runtime program: Node.js with npm, its packages (the SDK, TOON, esbuild and the test
# servers) exactly as locked, and, downloaded meanwhile, the older Node.js releases its suite runs
# it on (scripts/lib/node_binaries.sh).
debian_packages=("${node_packages[@]}")
install_part() {
  local fetches=() version fetch
  tools_node_ensure
  for version in "${NUVARI_TESTED_NODE_VERSIONS[@]}"; do
    node_binary "$version" >/dev/null &
    fetches+=($!)
  done
  npm_ci_once sidecar
  for fetch in "${fetches[@]}"; do
    wait "$fetch"
  done
}
