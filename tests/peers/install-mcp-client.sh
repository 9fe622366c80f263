#!/usr/bin/env bash
# Installs the official MCP SDK client (the pinned version of package.json) into tests/peers/node_modules,
# which git ignores. Quick when it is already there. Needs node and npm (scripts/install-deps).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
marker="$here/node_modules/@modelcontextprotocol/sdk/package.json"
wanted="$(sed -n 's/.*"@modelcontextprotocol\/sdk": "\([^"]*\)".*/\1/p' "$here/package.json")"
if [ -f "$marker" ] && grep -q "\"version\": \"$wanted\"" "$marker"; then
  exit 0
fi
# Several test processes may ask at once: one installs, the others wait for it.
exec 9>"$here/.install.lock"
flock -w 300 9
if [ -f "$marker" ] && grep -q "\"version\": \"$wanted\"" "$marker"; then
  exit 0
fi
cd "$here"
# npm's cache and logs go to a folder of this install's own, removed when it ends: a test never writes into the
# home of the user running it.
cache="$(mktemp -d "${TMPDIR:-/tmp}/quillet-npm-cache-XXXXXX")"
trap 'rm -rf "$cache"' EXIT
npm install --cache "$cache" --no-update-notifier --no-audit --no-fund --no-save --ignore-scripts --loglevel=error >&2
