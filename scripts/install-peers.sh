#!/usr/bin/env bash
# Installs the npm test peers (official MCP SDK, OIDC provider) from the lock
# file in tests/peers/, when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f tests/peers/package.json ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
