#!/usr/bin/env bash
# Runs the main example as a DTLS server and a DTLS client in two processes on this machine (the
# client names the server "localhost"); passes when both report that their checks passed. The
# server stops by itself once its client has left.
#   run_dtls_example.sh EXAMPLE PORT
set -euo pipefail
example=$1
port=$2
secret=$(openssl rand -hex 32 2> /dev/null || printf '%064x' 48879)
log=$(mktemp)
"$example" --dtls-server "$port" "$secret" --seconds 4 > "$log" 2>&1 &
server=$!
trap 'kill "$server" 2> /dev/null || true; rm -f "$log"' EXIT
sleep 0.5
status=0
"$example" --dtls-client localhost "$port" "$secret" --seconds 4 || status=1
wait "$server" || status=1
echo "---- server"
cat "$log"
exit $status
