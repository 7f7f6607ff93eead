#!/usr/bin/env bash
# The update service's archive reader.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/apt.sh
apt_ensure libarchive-dev
