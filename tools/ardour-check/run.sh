#!/usr/bin/env bash
# Usage: tools/ardour-check/run.sh [--trace] [--keep] [--no-strict-io] MODULE.vst3
# Runs Korvane's VST3 on a mono track in Ardour 7 (headless, dummy backend) and prints one line
# per case: case, pins, gain in dB against the track's signal, max abs sample difference, lag.
#   --trace  run Ardour under gdb and print the bus calls the plug-in gets (needs gdb)
#   --keep   keep the scratch folder (session, bounces, Ardour's whole log) and print its path
#   --no-strict-io  make the track without strict I/O (the Add Track dialog's default is on)
# Needs Debian's ardour package (ardour7-lua). Uses a scratch config, never ~/.config/ardour7.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
trace=0 keep=0 strict=strict-io module=
for a in "$@"; do
  case "$a" in
    --trace) trace=1 ;;
    --keep) keep=1 ;;
    --no-strict-io) strict=no-strict-io ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    -*) echo "unknown option: $a" >&2; exit 2 ;;
    *) module=$a ;;
  esac
done
[ -n "$module" ] && [ -d "$module" ] || { echo "usage: $0 [--trace] [--keep] [--no-strict-io] MODULE.vst3" >&2; exit 2; }
wrapper=$(command -v ardour7-lua) || { echo "ardour7-lua not found: apt-get install ardour" >&2; exit 2; }
[ "$trace" = 0 ] || command -v gdb >/dev/null || { echo "--trace needs gdb" >&2; exit 2; }

# The wrapper sets Ardour's environment and execs luasession; the VST3 scanner sits beside it.
dll=$(sed -n 's/^export ARDOUR_DLL_PATH=//p' "$wrapper")
dll=${dll:-/usr/lib/ardour7}

work=$(mktemp -d -t ardour-check.XXXXXX)
if [ "$keep" = 1 ]; then echo "scratch: $work"; else trap 'rm -rf "$work"' EXIT; fi

name=$(basename "$module")
mkdir -p "$work/vst3" "$work/config/ardour7/scripts" "$work/cache"
cp -a "$module" "$work/vst3/$name"
cp "$here/check-signal.lua" "$work/config/ardour7/scripts/korvane_check_signal.lua"
cat > "$work/config/ardour7/config" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="plugin-path-vst3" value="$work/vst3"/>
  </Config>
</Ardour>
EOF
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"

# Ardour reads VST3 plug-ins from its scan cache only; its scanner fills that cache.
if ! LD_LIBRARY_PATH="$dll" "$dll/ardour-vst3-scanner" -f "$work/vst3/$name" >"$work/scan.log" 2>&1; then
  cat "$work/scan.log" >&2; echo "ardour-vst3-scanner failed on $name" >&2; exit 1
fi

run_lua() { # MODE: new | reopen
  local cmd=(sh "$wrapper" "$here/korvane-check.lua" "$work/session" "${name%.vst3}" "$1" "$strict")
  [ "$trace" = 0 ] || cmd=(gdb -q -batch -x "$here/trace-bus.py" --args "${cmd[@]}")
  timeout 300 "${cmd[@]}" >>"$work/ardour.log" 2>&1
}

echo "$("$wrapper" --version 2>/dev/null | head -n1 || true), module $name"
status=0
run_lua new || status=$?
[ "$status" != 0 ] || run_lua reopen || status=$?
grep -E '^(setup|io|case|trace) ' "$work/ardour.log" || true
ncase=$(grep -c '^case ' "$work/ardour.log" || true)
if [ "$status" != 0 ] || [ "$ncase" != 9 ] || grep -q '^Error' "$work/ardour.log"; then
  echo "--- Ardour's log (exit $status) ---" >&2
  tail -n 40 "$work/ardour.log" >&2
  exit 1
fi
