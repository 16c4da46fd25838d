"""Benchmark 5: korvane-server under many devices, against nginx serving the same files.

A distribution of 1,000 files of 1 MiB. wrk (bench/server_load.lua) plays 50 devices at once on
127.0.0.1, one connection each, for 30 s:

- the run: each device logs in with its list, downloads 10 files of it, sends the closing request,
  and starts again; reported as logins per second, MiB/s served, p50 and p99 latency of a login
  and of a download, errors and the server's peak resident memory;
- downloads only: each device logs in once, then only downloads;
- the peer: nginx, started with a configuration written here, serving the same files as static
  files to the same 50 connections; the goal is korvane's download MiB/s >= 0.8 x nginx's.

Rates are over the span the answers took (wrk starts its 50 threads one after another, seconds
apart on a loaded machine, and its own duration leaves that out). The download rates compared
count the downloads that started once every device was downloading: the logins before them are
each a deliberate password hash, which nginx does not do.
"""

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

MIB = 1 << 20
DEVICES = 50
PASSWORD = "load-pass"
PREFIX = "load"
LUA = Path(__file__).resolve().parent / "server_load.lua"


def _peak_kib(pid):
    # VmHWM: the process's peak resident set so far.
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def _wait_for_port(port_file):
    for _ in range(600):
        if port_file.exists() and port_file.read_text().strip():
            return int(port_file.read_text().strip())
        time.sleep(0.05)
    raise SystemExit("korvane-server did not start")


def _free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wrk(url, seconds, env):
    command = ["wrk", f"-t{DEVICES}", f"-c{DEVICES}", f"-d{seconds}s", "--timeout", "30s",
               "-s", str(LUA), url]
    out = subprocess.run(command, env=dict(os.environ, **env), check=True, capture_output=True,
                         text=True).stdout
    match = re.search(r"^RESULT (.*)$", out, re.M)
    if not match:
        raise SystemExit("wrk printed no result:\n" + out)
    result = {k: float(v) for k, v in (pair.split("=") for pair in match.group(1).split())}
    result["error_lines"] = re.findall(r"^ERROR .*$", out, re.M)
    return result


def _describe(name, r):
    seconds = r["seconds"]
    line = (f"   {name}: {r['logins'] / seconds:.1f} logins/s, "
            f"{r['download_bytes'] / MIB / seconds:.1f} MiB/s served in {r['downloads']:.0f} "
            f"downloads, login p50 {r['login_p50_ms']:.1f} ms p99 {r['login_p99_ms']:.1f} ms, "
            f"download p50 {r['download_p50_ms']:.1f} ms p99 {r['download_p99_ms']:.1f} ms, "
            f"errors {r['errors']:.0f}; with every device downloading: "
            f"{r['window_bytes'] / MIB / max(r['window_seconds'], 1e-9):.1f} MiB/s over "
            f"{r['window_seconds']:.1f} s of the {seconds:.1f} s")
    for e in r["error_lines"]:
        line += "\n      " + e
    return line


def bench_server(build, work, scale):
    server_exe = build / "server" / "korvane-server"
    count = max(10, int(1000 * scale))
    seconds = max(5, int(30 * scale)) if scale < 1 else 30
    dist = work / "load-dist"
    data = work / "load-data"
    shutil.rmtree(dist, ignore_errors=True)
    shutil.rmtree(data, ignore_errors=True)
    (dist / "files").mkdir(parents=True)
    names = []
    for i in range(count):
        (dist / "files" / f"f{i:04d}.bin").write_bytes(os.urandom(MIB))
        names.append(f"/files/f{i:04d}.bin")
    names_file = work / "load-names.txt"
    names_file.write_text("\n".join(names) + "\n")
    for d in range(DEVICES):
        subprocess.run([server_exe, "add-device", f"{PREFIX}{d}", "-", "--data", data],
                       input=PASSWORD + "\n", text=True, check=True, stdout=subprocess.DEVNULL)

    port_file = work / "load.port"
    port_file.unlink(missing_ok=True)
    server = subprocess.Popen([server_exe, "serve", "--dist", dist, "--data", data, "--listen",
                               "127.0.0.1:0", "--port-file", port_file, "--quiet"])
    try:
        url = f"http://127.0.0.1:{_wait_for_port(port_file)}"
        env = {"KORVANE_LOAD_SERIAL_PREFIX": PREFIX, "KORVANE_LOAD_PASSWORD": PASSWORD,
               "KORVANE_LOAD_FILES": str(count), "KORVANE_LOAD_DOWNLOADS": "10"}
        run = _wrk(url, seconds, dict(env, KORVANE_LOAD_MODE="run"))
        downloads = _wrk(url, seconds, dict(env, KORVANE_LOAD_MODE="downloads"))
        peak_kib = _peak_kib(server.pid)
    finally:
        server.terminate()
        server.wait()

    nginx_dir = work / "load-nginx"
    shutil.rmtree(nginx_dir, ignore_errors=True)
    nginx_dir.mkdir()
    port = _free_port()
    (nginx_dir / "nginx.conf").write_text(f"""
daemon off;
worker_processes auto;
pid {nginx_dir}/nginx.pid;
error_log {nginx_dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path {nginx_dir}/body;
    proxy_temp_path {nginx_dir}/proxy;
    fastcgi_temp_path {nginx_dir}/fastcgi;
    uwsgi_temp_path {nginx_dir}/uwsgi;
    scgi_temp_path {nginx_dir}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {dist};
    }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-p", str(nginx_dir), "-c", str(nginx_dir / "nginx.conf")],
                             stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                import socket
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        peer = _wrk(f"http://127.0.0.1:{port}", seconds,
                    dict(KORVANE_LOAD_MODE="static", KORVANE_LOAD_NAMES=str(names_file)))
    finally:
        nginx.terminate()
        nginx.wait()

    for name, r in (("korvane-server", downloads), ("nginx", peer)):
        if r["window_devices"] < DEVICES or r["window_seconds"] <= 0 or r["window_bytes"] <= 0:
            raise SystemExit(f"{name}: only {r['window_devices']:.0f} of {DEVICES} devices "
                             f"downloaded, or no time in which all of them did")
    mine_rate = downloads["window_bytes"] / downloads["window_seconds"]
    peer_rate = peer["window_bytes"] / peer["window_seconds"]
    ratio = mine_rate / peer_rate
    errors = run["errors"] + downloads["errors"]
    verdict = "holds" if ratio >= 0.8 and errors == 0 else "DOES NOT HOLD"
    print(f"5. korvane-server, {DEVICES} devices on {count} x 1 MiB for {seconds} s each: "
          f"downloads {mine_rate / MIB:.1f} MiB/s, nginx {peer_rate / MIB:.1f} MiB/s, ratio "
          f"{ratio:.3f} (goal >= 0.8 with 0 errors: {verdict}); peak resident "
          f"{peak_kib / 1024:.1f} MiB", flush=True)
    print(_describe("login, 10 downloads, closing request", run), flush=True)
    print(_describe("downloads only", downloads), flush=True)
    print(_describe("nginx, static files", peer), flush=True)
    shutil.rmtree(dist), shutil.rmtree(data), shutil.rmtree(nginx_dir)
