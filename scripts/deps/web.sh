#!/usr/bin/env bash
# Front-end packages from web/package-lock.json. Playwright drives Debian's Chromium,
# so it never downloads a browser of its own.
set -euo pipefail
root=$1
bash "$root/scripts/lib/npm-ci-if-needed" "$root/web" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
