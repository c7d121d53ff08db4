#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it on the built-in default: the stand-in
# live service on a free loopback port as its server, the program's per-user folders in a run folder,
# the virtual devices listed.
#   scripts/run.sh              run folder build/run
#   BRELVANTO_RUN_FOLDER=DIR scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target brelvantopc

run="${BRELVANTO_RUN_FOLDER:-$PWD/build/run}"
mkdir -p "$run/service" "$run/config" "$run/cache"
chmod 700 "$run/config" "$run/cache"

# The stand-in answers a logon of any account and lists one activity.
cat >"$run/service/scenario.json" <<'JSON'
{"namespace": "http://service.brelvantix.example/",
 "operations": {
  "Logon": {"result": "{\"code\":0,\"msg\":\"ok\",\"maxStorage\":\"10737418240\",\"duration\":-1,\"portrait\":\"\"}"},
  "Version": {"result": "{\"version\":\"stand-in\"}"},
  "ActivityList": {"result": "{\"activities\":[{\"id\":1,\"title\":\"Stand-in activity\",\"cloudRecord\":0}]}"}}}
JSON

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
python3 tests/live_service/stand_in.py --port "$port" --folder "$run/service" >"$run/service/stand_in.log" 2>&1 &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.1)" 2>/dev/null && break
  sleep 0.1
done

echo "run.sh: the stand-in live service listens on http://127.0.0.1:$port/ (folder $run/service)"
echo "run.sh: Config.xml is $run/config/brelvantopc/Config.xml"
XDG_CONFIG_HOME="$run/config" XDG_CACHE_HOME="$run/cache" \
  BRELVANTO_SERVER_URL="http://127.0.0.1:$port/" BRELVANTO_VIRTUAL_DEVICES=1 \
  build/brelvantopc/program/brelvantopc
