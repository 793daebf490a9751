#!/usr/bin/env bash
# Builds and installs the package from a private copy of the work tree into a
# private library, so that several developers can build at once without
# sharing object files or the site library.
#   scripts/dev-install.sh NAME        -> prints the library path to use as R_LIBS
set -euo pipefail
name=${1:?usage: dev-install.sh NAME}
root=$(cd "$(dirname "$0")/.." && pwd)
work=/tmp/corvane-dev/$name
mkdir -p "$work/lib"
rsync -a --delete --exclude build --exclude .git --exclude '*.o' --exclude '*.so' \
  "$root/" "$work/pkg/"
MAKEFLAGS=-j${JOBS:-4} R CMD INSTALL --no-docs --no-test-load -l "$work/lib" "$work/pkg" \
  > "$work/install.log" 2>&1 || { tail -40 "$work/install.log"; exit 1; }
echo "$work/lib"
