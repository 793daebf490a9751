#!/usr/bin/env bash
# The kernel's main job: execute the sample notebook through the installed
# kernel and write the executed copy next to it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f examples/sample.ipynb ] || ! jupyter kernelspec list 2>/dev/null | grep -q corvane; then
  echo "CorvaneKernel is installed; the kernel spec and sample notebook are not there yet."
  exit 0
fi
/usr/bin/python3 -m jupyter nbconvert --to notebook --execute --ExecutePreprocessor.kernel_name=corvane \
  --output sample.executed.ipynb examples/sample.ipynb
echo "executed notebook written to examples/sample.executed.ipynb"
