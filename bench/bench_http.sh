#!/usr/bin/env bash
# Requests per second and latency of dovrelsvc's own listener, side by side with nginx
# (nginx-light) serving a 3-byte static file, both on loopback, over plain HTTP and over
# TLS with the same certificate, in one run: wrk with keep-alive, 64 connections, 10 s.
# Dovrel answers "/hosting/health" (200, "OK" and a line feed, not logged). The script
# prints each figure and the ratios Dovrel/nginx.
#
#     bench/bench_http.sh [build dir]      (DURATION=10s CONNECTIONS=64 WRK_THREADS=4
#                                           NGINX_WORKERS=auto by default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
# Relative to where the script was started, as the scripts change directory later.
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
duration=${DURATION:-10s}
conns=${CONNECTIONS:-64}
wthreads=${WRK_THREADS:-4}
nworkers=${NGINX_WORKERS:-auto}
for tool in wrk nginx openssl; do
    command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] ||
        { echo "missing $tool (scripts/bootstrap installs it)" >&2; exit 1; }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVREL_BENCH=ON >/dev/null
cmake --build "$build" --target dovrelsvc -j 4 >/dev/null

work=$(mktemp -d /tmp/dovrel-bench-http.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One certificate for both servers.
mkdir -p "$work/certs" "$work/keys" "$work/www"
thumb=b0b0b0b0
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/certs/$thumb.key" -out "$work/certs/$thumb.pem" >/dev/null 2>&1
for k in a b; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/keys/proof-key-$k.pem" 2>/dev/null
    chmod 0640 "$work/keys/proof-key-$k.pem"
done

# Dovrel: one service per scheme.
start_dovrel() {  # name scheme port
    local dir=$work/$1
    mkdir -p "$dir"
    cp -r "$work/certs" "$work/keys" "$dir/"
    echo "localhost $3 $thumb dovrel" >"$dir/bindings.conf"
    cat >"$dir/dovrel.conf" <<CONF
ExternalUrl = "$2://localhost:$3"
AllowedHosts = "localhost"
AllowHttp = 1
Port = $3
DataDir = "$dir/data"
CONF
    DOVREL_CONF=$dir/dovrel.conf "$build/bin/dovrelsvc" console >"$dir/console.txt" 2>&1 &
    pids+=($!)
}
wait_up() {  # url
    for _ in $(seq 1 100); do
        curl -sk -o /dev/null "$1" && return 0
        sleep 0.1
    done
    echo "not answering: $1" >&2
    exit 1
}

p_http=$(free_port); p_https=$(free_port); n_http=$(free_port); n_https=$(free_port)
start_dovrel plain http "$p_http"
start_dovrel tls https "$p_https"

printf 'OK\n' >"$work/www/ok.txt"
# Both servers are asked at the same name, localhost, so that wrk connects to both by the
# same address family: nginx listens on ::1 too where the machine has it, as Dovrel does.
v6_listen=""
if [ -e /proc/net/if_inet6 ]; then
    v6_listen="listen [::1]:$n_http; listen [::1]:$n_https ssl;"
fi
cat >"$work/nginx.conf" <<CONF
worker_processes $nworkers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$n_http;
        listen 127.0.0.1:$n_https ssl;
        $v6_listen
        ssl_certificate $work/certs/$thumb.pem;
        ssl_certificate_key $work/certs/$thumb.key;
        root $work/www;
    }
}
CONF
mkdir -p "$work/tmp"
"$nginx" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)

wait_up "http://localhost:$p_http/hosting/health"
wait_up "https://localhost:$p_https/hosting/health"
wait_up "http://localhost:$n_http/ok.txt"
wait_up "https://localhost:$n_https/ok.txt"

# wrk's summary: requests per second, and the 99th percentile in milliseconds.
run_wrk() {  # url -> "rps p99ms"
    local out
    out=$(wrk -t"$wthreads" -c"$conns" -d"$duration" --latency "$1")
    local rps p99
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
    echo "$rps $p99"
}

echo "wrk: $conns connections, $wthreads threads, $duration each, keep-alive; nginx workers: $nworkers"
declare -A r
for case in "dovrel-http http://localhost:$p_http/hosting/health" "nginx-http http://localhost:$n_http/ok.txt" \
            "dovrel-https https://localhost:$p_https/hosting/health" "nginx-https https://localhost:$n_https/ok.txt"; do
    set -- $case
    r[$1]=$(run_wrk "$2")
    printf '%-13s %12s req/s   p99 %8s ms\n' "$1" ${r[$1]}
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
for s in http https; do
    read -r drps dp99 <<<"${r[dovrel-$s]}"
    read -r nrps np99 <<<"${r[nginx-$s]}"
    echo "$s: requests/s Dovrel/nginx = $(ratio "$drps" "$nrps"), p99 Dovrel/nginx = $(ratio "$dp99" "$np99")"
done
