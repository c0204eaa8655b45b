#!/bin/sh
# Runs inside a private session bus (dbus-run-session): brings up an unlocked keyring
# for the program's secrets, then becomes the program.
set -eu
printf '%s' "tallywick-e2e-keyring" | gnome-keyring-daemon --unlock --components=secrets --foreground \
  >"$HOME/keyring.log" 2>&1 &
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q /collection/; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ]; then
    echo "the keyring did not come up" >&2
    cat "$HOME/keyring.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done
exec "$@"
