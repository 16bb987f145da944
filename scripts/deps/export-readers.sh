#!/usr/bin/env bash
# The WebVTT reader the transcript export tests run, from tools/export-readers/package-lock.json.
set -euo pipefail
root=$1
bash "$root/scripts/lib/npm-ci-if-needed" "$root/tools/export-readers"
