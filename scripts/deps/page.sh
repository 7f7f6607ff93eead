#!/usr/bin/env bash
# The tray panel page: Chromium and Japanese fonts for its browser tests, then its npm packages
# exactly as the lock file pins them.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/apt.sh
apt_ensure chromium fonts-noto-cjk
npm_ensure
cd page
npm_ci
