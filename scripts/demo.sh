#!/usr/bin/env bash
# Builds halvcmd (optimised) and runs a few of its local commands in a
# throw-away settings folder, then runs it against the bundled test server
# (testserver/) over HTTPS, where it stores the server's certificate, logs in, downloads and caches the REST schema and runs
# object commands (listings, an action, help, a JSON listing read by a JSON
# reader), and last an interactive session, which prints the login banner.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALV_BUILD_TESTS=OFF

home=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data"
halvcmd="$top/build/demo/src/halvcmd"

# Redirected output and errors are plain UTF-8.
show() {
    echo "\$ halvcmd $*"
    local rc=0
    "$halvcmd" "$@" || rc=$?
    echo "(exit code $rc)"
    echo
}

show -version
show -help
show help -default
show -d 192.0.2.10 -port 8443 -ssl reject -default
echo "config.json:"; cat "$home/data/.halvcmd/config.json"; echo; echo
show help CMD
show help -cert_del
show -clear_cache
# A prefix that names two options is refused (exit code 3).
show -de 192.0.2.10

# The test server on a loopback port of its choice; the demo user's password
# is made here and handed to the server as its setting.
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
# It serves HTTPS with a self-signed certificate made for this run.
bash "$top/testserver/make-tls-fixtures.sh" "$home/tls"
# The server's own messages (its TLS errors when a client refuses its
# certificate) go to a file of their own, not among halvcmd's.
HALV_TESTSERVER_PASSWORD="$password" python3 "$top/testserver/halvserver.py" \
    --tls-cert "$home/tls/rsa.crt" --tls-key "$home/tls/rsa.key" > "$home/server.out" 2> "$home/server.err" &
server_pid=$!
for _ in $(seq 50); do grep -q '^PORT ' "$home/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$home/server.out")
echo "Test server listening on 127.0.0.1:$port"
echo
# Any port but 80, 8000 and 8080 means HTTPS.
server=(-d 127.0.0.1 -port "$port" -u admin -p "$password")
show_session() {
    # The password is not shown with the command line.
    local shown="$*"
    echo "\$ halvcmd ${shown//$password/********}"
    local rc=0
    "$halvcmd" "$@" || rc=$?
    echo "(exit code $rc)"
    echo
}
# What the run's trace says about the schema download.
schema_trace() {
    echo "From the trace:"
    grep -E "Found possible cache entry|Downloading|Response header: HTTP/1.1 (200|304)|Model schema version" \
        "$home/data/.halvcmd/halvcmd.log" | sed 's/^.*) /  /'
    echo
}
# The server's certificate is unknown: the reject policy refuses it (exit
# code 5), the store policy accepts and stores it for this destination, and
# from then on it is trusted without a question.
show_session "${server[@]}" -ssl reject volume show -limit 3
show_session "${server[@]}" -ssl store volume show -limit 1
show -cert_list
# The first run downloads the schema and caches it; the second asks whether
# it changed and takes the cached copy on 304.
show_session "${server[@]}" volume show -limit 3
schema_trace
echo "Schema cache:"; ls -l "$home/data/.halvcmd/cache"; cat "$home/data/.halvcmd/cache/config.json"; echo; echo
show_session "${server[@]}" volume show
schema_trace
# More object commands, one per run: a filtered listing of some fields, one
# record, an action and the help of an object.
show_session "${server[@]}" volume show -query "state = Error" -select name,size -sort size-
show_session "${server[@]}" volume -id 3 show
show_session "${server[@]}" volume create -name demo -size 1024
show_session "${server[@]}" help volume
# Redirected output is plain UTF-8: a JSON listing goes straight into a JSON
# reader.
echo "\$ halvcmd ... volume show -limit 2 -output json -raw | python3 -m json.tool"
"$halvcmd" "${server[@]}" volume show -limit 2 -output json -raw | python3 -m json.tool
echo
# The interactive session needs a terminal: script lends it one and types two
# lines at its prompt. The session prints the system's login banner first.
echo "\$ halvcmd ... -session     (typed at the prompt: volume show -limit 2, exit)"
printf 'volume show -limit 2\rexit\r' |
    script -qec "$(printf '%q ' "$halvcmd" -no_color "${server[@]}" -session)" /dev/null
echo
