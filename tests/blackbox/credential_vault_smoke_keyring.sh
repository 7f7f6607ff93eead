#!/usr/bin/env bash
# credential_vault_smoke_keyring.sh AGENT: runs `AGENT --credential-vault-smoke` twice against the
# private keyring that with-private-keyring.sh provides, and checks the report and the key it
# leaves there through secret-tool.
set -euo pipefail
agent=$1
[ "${NUVARI_TEST_PRIVATE_KEYRING:-}" = 1 ] || { echo "run through with-private-keyring.sh" >&2; exit 1; }
expected='{"backend":"Secret Service + encrypted SQLite","delete":true,"read":true,"service":"com.nuvari.desktop.v2","write":true}'
lookup() { secret-tool lookup service com.nuvari.desktop.v2 account master-key-v1; }

[ -z "$(lookup || true)" ] || { echo "the private keyring is not empty" >&2; exit 1; }
report=$("$agent" --credential-vault-smoke)
[ "$report" = "$expected" ] || { echo "first run reported: $report" >&2; exit 1; }
key=$(lookup)
[ "${#key}" -eq 44 ] && printf '%s' "$key" | base64 -d | wc -c | grep -qx 32 || {
  echo "the stored key is not base64 of 32 bytes" >&2
  exit 1
}
report=$("$agent" --credential-vault-smoke)
[ "$report" = "$expected" ] || { echo "second run reported: $report" >&2; exit 1; }
[ "$(lookup)" = "$key" ] || { echo "the second run replaced the key" >&2; exit 1; }
echo "passed"
