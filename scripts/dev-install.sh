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
changed=$(rsync -a --delete --itemize-changes --exclude build --exclude .git \
  --exclude '*.o' --exclude '*.so' "$root/" "$work/pkg/")
# The objects are kept between builds, but R's make rules know nothing of
# headers: when one changed, every object may hold a stale layout.
if grep -Eq '\.(h|hpp)$' <<<"$changed"; then
  find "$work/pkg/src" \( -name '*.o' -o -name '*.so' \) -delete
fi
MAKEFLAGS=-j${JOBS:-4} R CMD INSTALL --no-docs --no-test-load -l "$work/lib" "$work/pkg" \
  > "$work/install.log" 2>&1 || { tail -40 "$work/install.log"; exit 1; }
echo "$work/lib"
