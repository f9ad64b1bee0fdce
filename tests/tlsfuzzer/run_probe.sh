#!/usr/bin/env bash
# Runs one probe script of the copied conformance suite against our server on
# a loopback port and exits with the script's status:
#   run_probe.sh SERVER_PROGRAM SUITE_DIR SCRIPT [--output-holds TEXT]... [script options...]
# A run fails as well when the script ran no probe (an option it misread can
# leave it with nothing to run) or when its output lacks a TEXT given with
# --output-holds (for a script whose -X takes no value, the reason an expected
# failure must give).
# SUITE_DIR holds the suite's package and its TLS package (tests/data/tlsfuzzer).
# The server gets a fresh RSA 2048 and an ECDSA P-256 certificate, both without
# keyUsage, as `openssl req -x509` makes them.
# With PROBE_PEER=openssl the openssl tool's server runs instead, with the same
# keys and TLS 1.2 only, for comparison (not used by the tests).
set -euo pipefail
server=$1
suite=$(cd "$2" && pwd)
script=$3
shift 3
holds=()
while [ $# -gt 1 ] && [ "$1" = --output-holds ]; do
    holds+=("$2")
    shift 2
done

# Every suite of the library but the 3DES ones, ECDHE first (the server's order decides).
suites=ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384
suites=$suites:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256
suites=$suites:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA
suites=$suites:ECDHE-RSA-AES128-SHA:EDH-RSA-AES256-GCM-SHA384:EDH-RSA-AES256-SHA256:EDH-RSA-AES128-GCM-SHA256
suites=$suites:EDH-RSA-AES128-SHA256:EDH-RSA-AES256-SHA:EDH-RSA-AES128-SHA:AES256-GCM-SHA384:AES256-SHA256
suites=$suites:AES128-GCM-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA

work=$(mktemp -d /tmp/halv-probe-XXXXXX)
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -nodes -days 2 -subj /CN=localhost -sha256 -newkey rsa:2048 \
    -keyout "$work/rsa.key" -out "$work/rsa.crt" 2>/dev/null
openssl req -x509 -nodes -days 2 -subj /CN=localhost -sha256 -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
    -keyout "$work/ec.key" -out "$work/ec.crt" 2>/dev/null
for k in rsa ec; do
    openssl pkcs8 -topk8 -nocrypt -in "$work/$k.key" -outform DER -out "$work/$k.key.der"
    openssl x509 -in "$work/$k.crt" -outform DER -out "$work/$k.crt.der"
done

if [ "${PROBE_PEER:-}" = openssl ]; then
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    openssl s_server -quiet -accept "127.0.0.1:$port" -key "$work/rsa.key" -cert "$work/rsa.crt" \
        -dkey "$work/ec.key" -dcert "$work/ec.crt" -tls1_2 -www -cipher 'DEFAULT:@SECLEVEL=0' \
        </dev/null >"$work/server.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port)).close()" \
            2>/dev/null; then break; fi
        sleep 0.1
    done
else
    "$server" "$work/port" "$suites" "$work/rsa.crt.der" "$work/rsa.key.der" "$work/ec.crt.der" "$work/ec.key.der" \
        2>"$work/server.log" &
    pid=$!
    for _ in $(seq 100); do
        [ -s "$work/port" ] && break
        sleep 0.1
    done
    if [ ! -s "$work/port" ]; then
        echo "the server did not start:" >&2
        cat "$work/server.log" >&2
        exit 1
    fi
    port=$(cat "$work/port")
fi

module=$(basename "$script" .py | tr - _)
status=0
(cd "$work" && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$suite/tlsfuzzer:$suite/tlslite-ng" \
    /usr/bin/python3 -m "tlsfuzzer._apps.$module" -h 127.0.0.1 -p "$port" "$@") >"$work/probe.out" 2>&1 || status=$?
cat "$work/probe.out"
ran=$(sed -n 's/^TOTAL: \([0-9]*\)$/\1/p' "$work/probe.out" | tail -n 1)
if [ "$status" -eq 0 ] && [ "${ran:-0}" -eq 0 ]; then
    echo "the script ran no probe" >&2
    status=1
fi
for text in ${holds[@]+"${holds[@]}"}; do
    if ! grep -qF -- "$text" "$work/probe.out"; then
        echo "the script's output does not hold: $text" >&2
        status=1
    fi
done
if [ "$status" -ne 0 ]; then
    echo "--- server log" >&2
    tail -n 200 "$work/server.log" >&2
fi
exit "$status"
