#!/usr/bin/env bash
# Runs the main example as a DTLS server and a DTLS client in two processes on this machine (the
# client names the server "localhost"); passes when both report that their checks passed. The
# server stops by itself once its client has left. PORT is the first port tried: when something
# else on the machine holds it, the next ones are tried.
#   run_dtls_example.sh EXAMPLE PORT
set -euo pipefail
example=$1
first_port=$2
secret=$(openssl rand -hex 32 2> /dev/null || printf '%064x' 48879)
log=$(mktemp)
server=""
trap '[ -n "$server" ] && kill "$server" 2> /dev/null; rm -f "$log"' EXIT
for attempt in 0 1 2 3 4 5 6 7; do
  port=$((first_port + attempt * 97))
  # Line-buffered, so that a refused bind shows in the log at once.
  stdbuf -oL -eL "$example" --dtls-server "$port" "$secret" --seconds 4 > "$log" 2>&1 &
  server=$!
  sleep 0.5
  if ! grep -q "Failed to create a listening socket" "$log"; then
    break
  fi
  echo "port $port is taken, trying another"
  kill "$server" 2> /dev/null || true
  wait "$server" 2> /dev/null || true
  server=""
done
status=0
"$example" --dtls-client localhost "$port" "$secret" --seconds 4 || status=1
wait "$server" || status=1
server=""
echo "---- server"
cat "$log"
exit $status
