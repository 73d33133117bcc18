#!/usr/bin/env bash
# Builds the page into the given directory (the build runs this from web/ with
# TARROW_WEBSITE_ORIGIN set). Installs the locked packages first when needed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: build.sh <dist-dir>" >&2
  exit 2
fi
out_dir=$(realpath -m -- "$1")

cd "$(dirname -- "${BASH_SOURCE[0]}")"

# A missing node_modules, or one older than the lock file, gets a clean install.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

exec npx --no -- vite build --outDir "$out_dir" --emptyOutDir
