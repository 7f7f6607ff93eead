# npm_ci_once FOLDER: FOLDER's npm packages, exactly as its lock file pins them, taken from npm's
# cache where it holds them without asking the registry again (npm checks each against the lock
# file's integrity either way); skipped while FOLDER/node_modules was installed from the same lock
# file, which npm ci would delete and write again.
npm_ci_once() (
  cd "$1" || exit
  stamp=node_modules/.nuvari-lock.sha256
  ! sha256sum --status -c "$stamp" 2>/dev/null || exit 0
  npm ci --no-audit --no-fund --prefer-offline --loglevel=error && sha256sum package-lock.json >"$stamp"
)
