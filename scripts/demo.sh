#!/usr/bin/env bash
# The kernel's main job: execute the sample notebook through the installed
# kernel spec "corvane" and write the executed copy.
#   scripts/demo.sh [NOTEBOOK [OUTPUT]]
set -euo pipefail
cd "$(dirname "$0")/.."
notebook=${1:-examples/sample.ipynb}
output=${2:-build/sample.executed.ipynb}
mkdir -p "$(dirname "$output")"
/usr/bin/python3 - "$notebook" "$output" <<'PY'
import sys

import nbformat
from jupyter_client.kernelspec import KernelSpecManager, NoSuchKernel
from nbclient import NotebookClient

source, target = sys.argv[1], sys.argv[2]
try:
    KernelSpecManager().get_kernel_spec("corvane")
except NoSuchKernel:
    sys.exit("the kernel spec 'corvane' is not installed: run `make install` first")

nb = nbformat.read(source, as_version=4)
# the sample has a cell that fails on purpose
NotebookClient(nb, kernel_name="corvane", timeout=300, allow_errors=True,
               resources={"metadata": {"path": "examples"}}).execute()
nbformat.write(nb, target)
print(f"executed {sum(c.cell_type == 'code' for c in nb.cells)} cells of {source} "
      f"through the corvane kernel; written to {target}")
PY
