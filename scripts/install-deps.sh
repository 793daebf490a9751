#!/usr/bin/env bash
# Installs every Debian package the kernel, its tests and its benchmarks need.
# Idempotent: apt-get skips what is already there; the index is refreshed once
# per machine (or when it is older than a day).
set -euo pipefail

packages=(
  # build (r-recommended as users have it: R CMD check then runs its code
  # analysis with codetools)
  r-base-dev r-recommended r-cran-rcpp libzmq3-dev cppzmq-dev nlohmann-json3-dev xtl-dev
  r-cran-gdtools pkg-config cmake make g++ rsync
  # the kernel's R side
  r-cran-pbdzmq r-cran-repr r-cran-irdisplay r-cran-evaluate r-cran-jsonlite
  r-cran-roxygen2 r-cran-ggplot2 r-cran-png r-cran-base64enc
  # tests
  libgtest-dev r-cran-testthat r-cran-xml2 r-cran-svglite librsvg2-bin libxml2-utils
  python3-pytest python3-jupyter-client python3-jupyter-kernel-test python3-nbclient
  python3-nbformat python3-jupyter-console jupyter-console jupyter-client python3-pexpect jupyter-core tmux
  jupyter-notebook python3-notebook chromium chromium-driver python3-selenium r-cran-dt r-cran-shiny python3-psutil
  # benchmarks and sanitizers
  libbenchmark-dev libssl-dev clang-14 libclang-rt-14-dev r-cran-irkernel python3-ipykernel
  # plots as PNG, native history, what real R code loads, hosts and load for tests
  r-cran-ragg libsqlite3-dev r-cran-rlang r-cran-cli r-cran-crayon r-cran-processx r-cran-readr
  r-cran-htmltools iproute2 stress-ng jupyterhub node-configurable-http-proxy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "all Debian dependencies present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
stamp=/var/lib/apt/periodic/corvane-update-stamp
if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +1440 2>/dev/null)" ]; then
  $SUDO apt-get update
  $SUDO mkdir -p "$(dirname "$stamp")" && $SUDO touch "$stamp"
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
