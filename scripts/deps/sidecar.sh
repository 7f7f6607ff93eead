#!/usr/bin/env bash
# The MCP runtime program's packages (the SDK, TOON, esbuild and the test servers), exactly as
# locked, skipped while node_modules was installed from the same lock file; and, downloaded
# meanwhile, the older Node.js releases its suite runs it on (scripts/lib/node_binaries.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/apt.sh
npm_ensure
fetches=()
for version in "${NUVARI_TESTED_NODE_VERSIONS[@]}"; do
  node_binary "$version" >/dev/null &
  fetches+=($!)
done
(
  cd sidecar
  stamp=node_modules/.nuvari-lock.sha256
  if [ -f "$stamp" ] && sha256sum --status -c "$stamp" 2>/dev/null; then
    exit 0
  fi
  npm_ci
  sha256sum package-lock.json >"$stamp"
)
for fetch in "${fetches[@]}"; do
  wait "$fetch"
done
