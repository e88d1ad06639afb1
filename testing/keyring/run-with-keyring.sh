#!/bin/sh
# Runs a command inside a private D-Bus session with a fresh gnome-keyring-daemon whose login
# keyring is unlocked with an empty password. HOME points at a temporary folder, so the keyring
# files never touch the real home.
#   run-with-keyring.sh <program> [args...]
set -eu
if [ "${VELORA_KEYRING_INNER:-}" != 1 ]; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/velora-keyring.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT INT TERM
  mkdir -p "$tmp/home" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config" \
    XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/runtime" VELORA_KEYRING_INNER=1 \
    dbus-run-session -- "$0" "$@"
  exit $?
fi
# Inside the session: a login keyring with an empty password, which gnome-keyring keeps as a plain
# (unencrypted, always unlocked) file, made the default collection; then the daemon and the test.
keyrings="$XDG_DATA_HOME/keyrings"
mkdir -p "$keyrings"
chmod 700 "$keyrings"
cat >"$keyrings/login.keyring" <<'KEYRING'
[keyring]
display-name=login
ctime=0
mtime=0
lock-on-idle=false
lock-after=false
KEYRING
printf 'login' >"$keyrings/default"
chmod 600 "$keyrings/login.keyring" "$keyrings/default"
printf '' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$@"
