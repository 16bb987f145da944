#!/usr/bin/env bash
# The reference runtime of the test-model tools. Its postinstall step would download GPU
# libraries; the CPU binaries ship inside the package.
set -euo pipefail
root=$1
bash "$root/scripts/lib/npm-ci-if-needed" "$root/tools/testmodels/reference" ONNXRUNTIME_NODE_INSTALL=skip
