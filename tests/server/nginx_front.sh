#!/usr/bin/env bash
# Starts korvane-server and Debian's nginx on 127.0.0.1 with server/deploy/nginx.conf in front of
# it, holds 100 connections open with half a request each, and checks that logins are answered.
# Usage: nginx_front.sh KORVANE_SERVER DEPLOY_CONF
set -euo pipefail
server_exe=$1
conf=$2
nginx_exe=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_exe" ] || { echo "nginx is not installed"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/dist" "$work/nginx/logs"
printf 'abc' > "$work/dist/a.txt"
"$server_exe" add-device 100 - --data "$work/data" <<< 'pw' >/dev/null
"$server_exe" serve --dist "$work/dist" --data "$work/data" --listen 127.0.0.1:0 \
    --port-file "$work/server.port" --quiet &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/server.port" ] && break; sleep 0.1; done
server_port=$(cat "$work/server.port")

# A free port for nginx: try a few at random.
for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
done

# The shipped file, with its two addresses pointed at this test's ports, inside a minimal main
# configuration that runs as this user with everything below the work folder.
sed -e "s/listen 80;/listen 127.0.0.1:$port;/" \
    -e "s/server 127.0.0.1:8080;/server 127.0.0.1:$server_port;/" "$conf" > "$work/nginx/korvane.conf"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    include $work/nginx/korvane.conf;
}
CONF
"$nginx_exe" -t -q -p "$work/nginx" -c "$work/nginx/nginx.conf"
"$nginx_exe" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

login() {
    curl --noproxy '*' -s --max-time 10 -H 'Expect:' \
        --data-binary 'serial=100&pwd=pw&clientversion=340' \
        "http://127.0.0.1:$port/script/update.php" | head -c 1
}
for _ in $(seq 100); do [ "$(login 2>/dev/null || true)" = L ] && break; sleep 0.1; done
[ "$(login)" = L ] || { echo "no login through nginx"; cat "$work/nginx/logs/error.log"; exit 1; }

# 100 connections, each with half a request, held open.
held=()
for _ in $(seq 100); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port"
    printf 'POST /script/update.php HTTP/1.1\r\nHost: x\r\n' >&"$fd"
    held+=("$fd")
done
answered=0
start=$SECONDS
for _ in $(seq 5); do
    [ "$(login)" = L ] && answered=$((answered + 1))
done
took=$((SECONDS - start))
for fd in "${held[@]}"; do exec {fd}>&-; done
echo "logins answered while 100 half requests were held: $answered of 5, in ${took}s"
[ "$answered" -eq 5 ] && [ "$took" -lt 5 ]
