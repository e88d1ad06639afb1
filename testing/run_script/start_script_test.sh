#!/usr/bin/env bash
# scripts/start where DISPLAY is unset, with a stand-in program that writes down what it gets.
# The terminal's Ctrl+C is SIGINT to the whole foreground process group: the script is started in
# a group of its own here and the group is signalled as a terminal would signal it.
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
set -m
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Waits for a condition, the limit stretched on a loaded machine.
wait_for() {  # $1 = what, then the command
  local what=$1 limit=$(( 30 * ${VELORA_WAIT_SCALE:-3} * 10 )) i=0
  shift
  until "$@"; do
    i=$((i + 1))
    [ "$i" -ge "$limit" ] && { fail "waited in vain for: $what"; return 1; }
    sleep 0.1
  done
}

cat >"$work/stand-in" <<'STANDIN'
#!/usr/bin/env bash
log=$1
up() { xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && echo up || echo down; }
on_signal() {
  echo "got $1, display $(up)" >>"$log"
  # A program saving its chats before it goes: the display must still be there at the very end.
  sleep 0.3
  echo "leaving, display $(up)" >>"$log"
  exit 0
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
echo "display $DISPLAY pgid $(ps -o pgid= $$ | tr -d ' ')" >>"$log"
echo ready >>"$log"
while :; do sleep 0.05; done
STANDIN
chmod +x "$work/stand-in"

xvfb_of() {  # $1 = the script: the pid of the Xvfb it started
  local n
  pgrep -P "$1" -x Xvfb
}

run_case() {  # $1 = signal, $2 = "group" (all of the script's group, as a terminal) or "script"
  local sig=$1 whom=$2 log="$work/$1-$2.log" pid xvfb status
  : >"$log"
  # With job control the script runs in a process group of its own, SIGINT not ignored, as a
  # terminal's foreground job.
  env -u DISPLAY bash "$root/scripts/start" "$work/stand-in" "$log" >"$work/out" 2>&1 &
  pid=$!
  wait_for "the stand-in to start ($sig to the $whom)" grep -q '^ready$' "$log" || { kill -KILL -- -"$pid"; return; }
  xvfb=$(xvfb_of "$pid")
  [ -n "$xvfb" ] && kill -0 "$xvfb" 2>/dev/null || fail "no Xvfb found for the stand-in's display ($sig, $whom)"
  if grep -q "pgid $pid\$" "$log"; then fail "the program shares the terminal's process group"; fi
  if [ "$whom" = group ]; then kill -s "$sig" -- -"$pid"; else kill -s "$sig" "$pid"; fi
  # A script that never hands the signal on would hang the suite: a bound, not a pace.
  (sleep $(( 30 * ${VELORA_WAIT_SCALE:-3} )); kill -KILL -- -"$pid" 2>/dev/null; pkill -KILL -f "$work/stand-in") >/dev/null 2>&1 &
  local watchdog=$!
  wait "$pid"
  status=$?
  # The watchdog's group, its sleep with it: a sleep left behind would hold the suite's output open.
  kill -- -"$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  [ "$status" = 0 ] || fail "scripts/start ended with $status after $sig to the $whom: $(cat "$work/out")"
  [ "$(grep -c "^got $sig, display up\$" "$log")" = 1 ] || fail "the program did not get $sig exactly once with the display up ($whom): $(cat "$log")"
  grep -q '^leaving, display up$' "$log" || fail "the display went before the program ($sig, $whom): $(cat "$log")"
  [ -n "$xvfb" ] && wait_for "Xvfb to end after the program" bash -c "! kill -0 $xvfb 2>/dev/null"
}

run_case INT group
run_case TERM script
run_case INT script

[ "$failures" = 0 ] && echo "scripts/start: ok"
exit $(( failures > 0 ))
