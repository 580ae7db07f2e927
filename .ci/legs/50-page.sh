#!/usr/bin/env bash
# The status page in Debian's Chromium: playwright-core from the lock file, no browser download.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps page
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi
. scripts/env.sh
cd app/ui-tests
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --cache "$VELKET_CACHE/npm" --prefer-offline --no-audit --no-fund
VELKET_PAGE_SHOTS="${VELKET_PAGE_SHOTS:-$(mktemp -d)}" npm test
