"""Benchmarks of the updater against its peers, each measured in the same run as a ratio.

1. checking an up-to-date card of 1 GiB in 1,000 files          vs md5sum over the same files
2. downloading 1 GiB in 100 files from korvane-server            vs curl fetching the same bytes,
                                                                    then md5sum over them
3. peak resident memory of a run that downloads one 1 GiB file   (absolute, in MiB)
4. an up-to-date card of 65,535 one-byte files, history-checked  vs md5sum over the same files
5. peak resident memory of a 200 MiB manual download             vs the same download of 1 MiB,
                                                                    and curl saving the 200 MiB

The updater runs as users run it: the real program in batch mode ("korvane b") on the offscreen
platform, with its window and the progress handshake, against korvane-server on loopback.
"""

import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve()
ONLY = set(sys.argv[2:])
SCALE = float(os.environ.get("KORVANE_BENCH_SCALE", "1"))
KORVANE = BUILD / "app" / "korvane"
SERVER = BUILD / "server" / "korvane-server"
MANUAL_MEMORY = BUILD / "bench" / "korvane-manual-memory"
WORK = BUILD / "bench-work"
SERIAL, PASSWORD = "123456789", "bench-pass"
TRIALS = 3
MIB = 1 << 20


def scaled(n):
    return max(1, int(n * SCALE))


class Server:
    def __init__(self, dist, name, extra=()):
        self.data = WORK / f"{name}-data"
        shutil.rmtree(self.data, ignore_errors=True)
        subprocess.run([SERVER, "add-device", SERIAL, PASSWORD, "--data", self.data],
                       check=True, stdout=subprocess.DEVNULL)
        port_file = WORK / f"{name}.port"
        port_file.unlink(missing_ok=True)
        self.process = subprocess.Popen(
            [SERVER, "serve", "--dist", dist, "--data", self.data, "--listen", "127.0.0.1:0",
             "--port-file", port_file, "--quiet", *extra])
        for _ in range(600):
            if port_file.exists() and port_file.read_text().strip():
                break
            time.sleep(0.05)
        self.url = f"http://127.0.0.1:{port_file.read_text().strip()}/"

    def stop(self):
        self.process.terminate()
        self.process.wait()


def make_card(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    (path / "pass.ini").write_bytes(f"serial={SERIAL}\r\npass={PASSWORD}\r\n".encode())


def settle():
    """Writes out what earlier trials left dirty, so that no trial pays for another's writes or
    deletions (the disk may be mounted with online discard, which frees blocks at the next
    journal commit, inside whatever flush comes next)."""
    os.sync()


def run_updater(card, url):
    """Runs one batch update; returns (seconds, peak resident KiB)."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", KORVANE_SERVER_URL=url)
    env.setdefault("XDG_RUNTIME_DIR", str(WORK / "runtime"))
    (WORK / "runtime").mkdir(mode=0o700, exist_ok=True)
    settle()
    start = time.perf_counter()
    process = subprocess.Popen([KORVANE, "b"], cwd=card, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"korvane failed with status {process.returncode}")
    return seconds, usage.ru_maxrss


def timed(command, **kwargs):
    settle()
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


def median_of(trial):
    return statistics.median(trial() for _ in range(TRIALS))


def md5sum_seconds(root, files):
    # One md5sum over all files, fed by xargs as a shell user would.
    listing = "\0".join(str(f.relative_to(root)) for f in files).encode()
    settle()
    start = time.perf_counter()
    subprocess.run(["xargs", "-0", "md5sum"], input=listing, cwd=root, check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def write_random_files(root, count, size, folder_width=None):
    files = []
    for i in range(count):
        folder = root / (f"d{i // folder_width:03d}" if folder_width else "files")
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"f{i:05d}.bin"
        path.write_bytes(os.urandom(size))
        files.append(path)
    return files


FIXED = {}


def fixed_cost():
    """Seconds of a run that has nothing to do: start-up, login, closing request, and the window's
    200 ms pause before it closes. Measured once, against a one-file card."""
    if "seconds" not in FIXED:
        dist = WORK / "fixed-dist"
        shutil.rmtree(dist, ignore_errors=True)
        dist.mkdir(parents=True)
        (dist / "one.txt").write_bytes(b"1")
        card = WORK / "fixed-card"
        make_card(card)
        (card / "one.txt").write_bytes(b"1")
        server = Server(dist, "fixed")
        try:
            run_updater(card, server.url)
            FIXED["seconds"] = median_of(lambda: run_updater(card, server.url)[0])
        finally:
            server.stop()
        shutil.rmtree(card), shutil.rmtree(dist)
    return FIXED["seconds"]


def report(number, title, value, peer, limit):
    ratio = value / peer
    fixed = fixed_cost()
    work = (value - fixed) / peer
    verdict = "holds" if ratio <= limit else "DOES NOT HOLD"
    print(f"{number}. {title}: korvane {value:.3f} s, peer {peer:.3f} s, ratio {ratio:.3f} "
          f"(goal <= {limit}: {verdict}); without the run's fixed {fixed:.3f} s: "
          f"{work:.3f}", flush=True)


def bench_check_card():
    dist = WORK / "check-dist"
    shutil.rmtree(dist, ignore_errors=True)
    files = write_random_files(dist, scaled(1000), MIB)
    card = WORK / "check-card"
    make_card(card)
    for f in files:
        target = card / f.relative_to(dist)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(f, target)
    server = Server(dist, "check")
    try:
        run_updater(card, server.url)  # warms the page cache and the server's digests
        mine = median_of(lambda: run_updater(card, server.url)[0])
        peer = median_of(lambda: md5sum_seconds(card, [card / f.relative_to(dist) for f in files]))
    finally:
        server.stop()
    report(1, f"checking an up-to-date card of {len(files)} x 1 MiB", mine, peer, 1.05)
    shutil.rmtree(card), shutil.rmtree(dist)


def bench_download():
    dist = WORK / "download-dist"
    shutil.rmtree(dist, ignore_errors=True)
    count = scaled(100)
    write_random_files(dist, count, 10 * MIB)
    card = WORK / "download-card"
    server = Server(dist, "download")
    curl_out = WORK / "download-curl"

    def updater_trial():
        make_card(card)
        return run_updater(card, server.url)[0]

    def curl_trial():
        shutil.rmtree(curl_out, ignore_errors=True)
        curl_out.mkdir()
        jar = curl_out / "cookies"
        command = ["curl", "-sS", "-c", jar, "-d",
                   f"serial={SERIAL}&pwd={PASSWORD}&clientversion=340",
                   server.url + "script/update.php", "-o", curl_out / "list"]
        for i in range(count):
            command += ["--next", "-sS", "-b", jar, "-d", f"f={i}", server.url + "script/get.php",
                        "-o", curl_out / f"{i}.bin"]
        return timed(command)

    def peer_trial():
        # The same work by hand: fetch the files, then take the digest of each, as the run does
        # for ver.dat.
        fetch = curl_trial()
        return fetch, fetch + md5sum_seconds(curl_out, [curl_out / f"{i}.bin" for i in range(count)])

    try:
        updater_trial()
        peer_trial()
        mine = median_of(updater_trial)
        peers = [peer_trial() for _ in range(TRIALS)]
        curl_only = statistics.median(p[0] for p in peers)
        peer = statistics.median(p[1] for p in peers)
        total = sum(p.stat().st_size for p in (card / "files").iterdir())
    finally:
        server.stop()
    report(2, f"downloading {total / MIB:.0f} MiB in {count} files", mine, peer, 1.0)
    print(f"   (curl alone {curl_only:.3f} s: ratio to plain curl {mine / curl_only:.3f})",
          flush=True)
    shutil.rmtree(card), shutil.rmtree(dist), shutil.rmtree(curl_out)


def bench_memory():
    dist = WORK / "memory-dist"
    shutil.rmtree(dist, ignore_errors=True)
    size = scaled(1024) * MIB
    (dist / "files").mkdir(parents=True)
    with open(dist / "files" / "big.bin", "wb") as out:
        for _ in range(size // (16 * MIB)):
            out.write(os.urandom(16 * MIB))
        out.write(os.urandom(size % (16 * MIB)))
    card = WORK / "memory-card"
    make_card(card)
    server = Server(dist, "memory")
    try:
        seconds, peak_kib = run_updater(card, server.url)
    finally:
        server.stop()
    ok = (card / "files" / "big.bin").stat().st_size == size
    verdict = "holds" if peak_kib <= 64 * 1024 and ok else "DOES NOT HOLD"
    print(f"3. peak memory downloading one {size / MIB:.0f} MiB file: {peak_kib / 1024:.1f} MiB "
          f"resident in {seconds:.2f} s (goal <= 64 MiB: {verdict})", flush=True)
    shutil.rmtree(card), shutil.rmtree(dist)


def bench_history():
    dist = WORK / "history-dist"
    shutil.rmtree(dist, ignore_errors=True)
    count = min(65535, scaled(65535))
    card = WORK / "history-card"
    make_card(card)
    records = []
    for i in range(count):
        name = f"d{i // 256:03d}/f{i:05d}.bin"
        content = bytes([i % 251])
        for root in (dist, card):
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        record = name.replace("/", "\\").encode().ljust(248, b"\0")
        record += (1).to_bytes(4, "little") + b"r1".ljust(15, b"\0") + b"\x01"
        record += hashlib.md5(content).digest()
        records.append(record)
    (dist / "korvane-manifest.txt").write_text("* | r1 | 1\n")
    (card / "ver.dat").write_bytes(b"".join(records))
    files = [card / f"d{i // 256:03d}/f{i:05d}.bin" for i in range(count)]
    server = Server(dist, "history")
    try:
        run_updater(card, server.url)  # warms the caches
        mine = median_of(lambda: run_updater(card, server.url)[0])
        peer = median_of(lambda: md5sum_seconds(card, files))
    finally:
        server.stop()
    report(4, f"an up-to-date card of {count} one-byte files, history-checked", mine, peer, 3.0)
    shutil.rmtree(card), shutil.rmtree(dist)


def peak_kib(command):
    """Runs a command to its end; returns its peak resident KiB."""
    settle()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{command[0]} failed")
    return usage.ru_maxrss


def bench_manual_memory():
    folder = WORK / "manual"
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "dist").mkdir(parents=True)
    peaks = {}
    for label, size in (("small", MIB), ("large", scaled(200) * MIB)):
        manual = folder / f"{label}.pdf"
        # Written by head, not from Python's own buffers: a child's rusage peak starts at the
        # resident size of the process that forked it.
        with open(manual, "wb") as out:
            subprocess.run(["head", "-c", str(size), "/dev/urandom"], stdout=out, check=True)
        server = Server(folder / "dist", f"manual-{label}", ("--manual", manual))
        try:
            saved = folder / f"saved-{label}.pdf"
            # The tool prints its own high-water mark (VmHWM).
            settle()
            result = subprocess.run([MANUAL_MEMORY, server.url, SERIAL, PASSWORD, saved],
                                    check=True, capture_output=True, text=True)
            peaks[label] = int(result.stdout.split()[-1])
            if saved.stat().st_size != size:
                raise SystemExit("the manual was not saved whole")
            if label == "large":
                peaks["curl"] = peak_kib(["curl", "-s", "--noproxy", "*", "-o",
                                          folder / "curl.pdf",
                                          f"{server.url}manual/{label}.pdf"])
        finally:
            server.stop()
    large = scaled(200)
    growth = (peaks["large"] - peaks["small"]) / 1024
    verdict = "holds" if growth <= 8 else "DOES NOT HOLD"
    print(f"5. peak memory of the manual download: {peaks['small'] / 1024:.1f} MiB for 1 MiB, "
          f"{peaks['large'] / 1024:.1f} MiB for {large} MiB (growth {growth:.1f} MiB; "
          f"curl saving the same {large} MiB: {peaks['curl'] / 1024:.1f} MiB; "
          f"goal: growth <= 8 MiB: {verdict})", flush=True)
    shutil.rmtree(folder)


def main():
    WORK.mkdir(parents=True, exist_ok=True)
    print(f"korvane benchmarks (scale {SCALE}, median of {TRIALS} trials)", flush=True)
    benches = {"1": bench_check_card, "2": bench_download, "3": bench_memory,
               "4": bench_history, "5": bench_manual_memory}
    for key, bench in benches.items():
        if not ONLY or key in ONLY:
            bench()


if __name__ == "__main__":
    main()
