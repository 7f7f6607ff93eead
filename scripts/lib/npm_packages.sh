# shellcheck shell=bash
# npm_ci_once FOLDER: FOLDER's npm packages, exactly as its lock file pins them, taken from npm's
# cache where it holds them without asking the registry again (npm checks each against the lock
# file's integrity either way); skipped while FOLDER/node_modules is whole as npm ci left it from the
# same lock file, which npm ci would delete and write again. The stamp holds the hashes of the lock
# file and of what npm records of the tree it installed (node_modules/.package-lock.json): it goes
# before npm ci begins, and comes back once npm ci has ended well, so that a cut-off npm ci leaves
# none. Whole is: each package that npm recorded is in its folder, at the version recorded.
npm_ci_once() (
  cd "$1" || exit
  stamp=node_modules/.nuvari-lock.sha256
  tree=node_modules/.package-lock.json
  ! { sha256sum --status -c "$stamp" && node -e "$npm_tree_whole" "$tree"; } 2>/dev/null || exit 0
  rm -f "$stamp"
  npm ci --no-audit --no-fund --prefer-offline --loglevel=error || exit
  # No record of the tree (no package to install), no stamp: npm ci runs each time, at no cost.
  sha256sum package-lock.json "$tree" 2>/dev/null >"$stamp" || rm -f "$stamp"
)
# Fails where a package of npm's record of node_modules (the file $1) is missing from its folder
# or has another version there.
# shellcheck disable=SC2016 # JavaScript, whose ${…} is its own
npm_tree_whole='
const { readFileSync } = require("node:fs");
const read = (path) => JSON.parse(readFileSync(path, "utf8"));
for (const [path, recorded] of Object.entries(read(process.argv[1]).packages)) {
  if (path !== "" && !recorded.link && read(`${path}/package.json`).version !== recorded.version) process.exit(1);
}'
