#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it on the built-in default: the stand-in
# live service (any account logs on; two activities) and nginx with its RTMP module (recording every
# broadcast) on fixed loopback ports, the virtual camera and the tone microphone, and a Config.xml
# that points at them. With a display the window appears there; without one under Xvfb.
#   scripts/run.sh              run folder build/run
#   BRELVANTO_RUN_FOLDER=DIR scripts/run.sh
# What it starts is stopped when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."

service_port=18580
rtmp_port=19350

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target brelvantopc skin

run="${BRELVANTO_RUN_FOLDER:-$PWD/build/run}"
mkdir -p "$run/service" "$run/nginx/recordings" "$run/recordings" "$run/config" "$run/cache"
chmod 700 "$run/config" "$run/cache"

say() { echo "run.sh: $*"; }

port_free() {
  python3 - "$1" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
PY
}
for port in "$service_port" "$rtmp_port"; do
  if ! port_free "$port"; then
    say "loopback port $port is taken by another program (see: ss -ltnp 'sport = :$port');" >&2
    say "stop it, or an earlier run.sh that is still running, and start again." >&2
    exit 1
  fi
done

wait_for_port() {
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.1)" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

pids=()
stop_peers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_peers EXIT
trap 'exit 130' INT TERM

# The stand-in service: every answer is fixed; Prepare2 and Prepare hand out the nginx below.
python3 - "$run/service/scenario.json" "$rtmp_port" <<'PY'
import json, sys
path, rtmp_port = sys.argv[1], int(sys.argv[2])
def result(value):
    return {"result": json.dumps(value, ensure_ascii=False)}
target = {"succeed": True, "protocol": "rtmp", "server": "127.0.0.1", "port": rtmp_port, "tube": 1001,
          "rtmpURL": "rtmp://127.0.0.1:%d/live/1001" % rtmp_port, "liveId": 1001, "title": "",
          "canRecord": 0, "storageUsed": 0, "message": "cloud recording is not offered here"}
scenario = {"namespace": "http://service.brelvantix.example/", "operations": {
    "Logon": result({"code": 0, "msg": "ok", "maxStorage": "10737418240", "duration": -1, "portrait": ""}),
    "Version": result({"version": "stand-in"}),
    "ActivityList": result({"activities": [
        {"id": 1, "title": "演示直播 Demo broadcast", "cloudRecord": 0},
        {"id": 2, "title": "第二场 Second broadcast", "cloudRecord": 0}]}),
    "Prepare2": result(target),
    "Prepare": result(target),
    "StartLive2": result({"succeed": True}),
    "StartLive": result({"succeed": True}),
}}
with open(path, "w", encoding="utf-8") as f:
    json.dump(scenario, f, ensure_ascii=False)
PY
python3 tests/live_service/stand_in.py --port "$service_port" --folder "$run/service" >"$run/service/stand_in.log" 2>&1 &
pids+=($!)

# nginx with its RTMP module, recording each broadcast into its own file.
module="$(ls /usr/lib/nginx/modules/ngx_rtmp_module.so 2>/dev/null || true)"
if [ -z "$module" ]; then
  say "nginx's RTMP module (libnginx-mod-rtmp) is missing" >&2
  exit 1
fi
cat >"$run/nginx/nginx.conf" <<CONF
load_module $module;
daemon off;
master_process off;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
error_log $run/nginx/error.log info;
pid $run/nginx/nginx.pid;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:$rtmp_port;
    application live {
      live on;
      record all;
      record_unique on;
      record_path $run/nginx/recordings;
    }
  }
}
CONF
nginx -p "$run/nginx" -e "$run/nginx/error.log" -c "$run/nginx/nginx.conf" &
pids+=($!)

wait_for_port "$service_port" || { say "the stand-in service did not start (see $run/service/stand_in.log)" >&2; exit 1; }
wait_for_port "$rtmp_port" || { say "nginx did not start (see $run/nginx/error.log)" >&2; exit 1; }

# The program's settings, written only when the run folder has none (a changed one is kept).
config="$run/config/brelvantopc/Config.xml"
if [ ! -e "$config" ]; then
  mkdir -p "$(dirname "$config")"
  chmod 700 "$(dirname "$config")"
  cat >"$config" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Config>
	<ServerURL>http://127.0.0.1:$service_port/</ServerURL>
	<Account></Account>
	<EncPassword></EncPassword>
	<AutoPWD>0</AutoPWD>
	<AutoLogon>0</AutoLogon>
	<LocalSaveFolder>$run/recordings</LocalSaveFolder>
	<FrameSizeCX>1280</FrameSizeCX>
	<FrameSizeCY>720</FrameSizeCY>
	<Bitrate>1500</Bitrate>
	<Framerate>25</Framerate>
	<KeyframeInterval>3</KeyframeInterval>
	<UseIpp>1</UseIpp>
	<CloseAero>1</CloseAero>
	<MicAudioDevice>Tone 440 Hz</MicAudioDevice>
	<SpkAudioDevice>Null Output</SpkAudioDevice>
	<MicGain>0.500000</MicGain>
	<SpkGain>0.200000</SpkGain>
	<Scene>
		<SceneSource>
			<type>1</type>
			<SourceName>Test Pattern Camera 1</SourceName>
			<Left>0</Left>
			<Top>0</Top>
			<Right>720</Right>
			<Bottom>405</Bottom>
			<KeepRatio>0</KeepRatio>
			<Visible>1</Visible>
		</SceneSource>
	</Scene>
</Config>
XML
  chmod 600 "$config"
  say "wrote $config"
fi

# A display: the one given, else a virtual one of the program's size on a free display number.
if [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  rm -f "$run/xvfb.display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$run/xvfb.display" >"$run/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$run/xvfb.display" ] && break; sleep 0.1; done
  [ -s "$run/xvfb.display" ] || { say "Xvfb did not start (see $run/xvfb.log)" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$run/xvfb.display")"
  say "no display: the program runs under Xvfb on DISPLAY=$DISPLAY (1280x800x24);"
  say "  see it with: DISPLAY=$DISPLAY import -window root shot.png   (ImageMagick), or a VNC server on it"
fi

say "the stand-in live service: http://127.0.0.1:$service_port/ (log on with any account and password)"
say "nginx RTMP: rtmp://127.0.0.1:$rtmp_port/live, its recordings in $run/nginx/recordings"
say "the program's recordings and their MP4 conversions: $run/recordings"
# The virtual sound system (tone microphones, a null speaker): no sound server is asked.
XDG_CONFIG_HOME="$run/config" XDG_CACHE_HOME="$run/cache" \
  BRELVANTO_SERVER_URL="http://127.0.0.1:$service_port/" BRELVANTO_VIRTUAL_DEVICES=1 \
  PULSE_SERVER="unix:$run/no-sound-server" \
  build/brelvantopc/program/brelvantopc
