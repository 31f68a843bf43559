#!/usr/bin/env bash
# Runs the main example as a DTLS server and a DTLS client in two processes on 127.0.0.1; passes
# when both report every channel delivered.
#   run_dtls_example.sh EXAMPLE PORT
set -euo pipefail
example=$1
port=$2
secret=$(printf '%064x' 48879)
log=$(mktemp)
"$example" --dtls-server "$port" "$secret" --seconds 3 > "$log" 2>&1 &
server=$!
trap 'kill "$server" 2> /dev/null || true; rm -f "$log"' EXIT
sleep 0.5
status=0
"$example" --dtls-client 127.0.0.1 "$port" "$secret" --seconds 3 || status=1
wait "$server" || status=1
echo "---- server"
cat "$log"
exit $status
