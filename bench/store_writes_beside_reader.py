#!/usr/bin/env python3
"""Write latency of a store on SQLite with and without another program's read
transaction open on its file, side by side for one or more store binaries.

Loopback only, bounded in count. For each binary: a store on SQLite in a fresh
folder; the log is first pushed past its 16 MiB limit with 3 MiB uploads
(with the reader open, so that it stays there); then --writes uploads of an
8 KB document and --writes sign-ins, one after another, are timed; then the
reader ends, and uploads go on (timed) until the log is back under 16 MiB.
Without the reader the same. A write that takes longer than --give-up seconds is
counted as given up (a client's time-out). Printed per binary and case: the
median and largest upload and sign-in time, and the log's size at the end.

usage: store_writes_beside_reader.py STORE_BINARY [STORE_BINARY ...] [--writes N] [--give-up S]
"""
import argparse, json, os, sqlite3, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from store_upload_spool import anonymous_token, document, exchange, post_head, session  # noqa: E402


def timed(request, give_up):
    began = time.monotonic()
    try:
        status = request(give_up)
    except OSError:
        status = "gave up"
    return time.monotonic() - began, status


def upload(port, token, size, timeout=60):
    body = document(size)
    return exchange(port, post_head("/rest/programBinary", token, len(body)), body, timeout=timeout)[0]


def sign_in(port, timeout):
    body = json.dumps({"email": "bench@bench.invalid", "password": "correct horse"}).encode()
    head = post_head("/api/signInUsingEmail", anonymous_token(), len(body)).replace(
        b"\r\n\r\n", b"\r\nContent-Type: application/json\r\n\r\n")
    return exchange(port, head, body, timeout=timeout)[0]


def start_store(binary, folder, extra=()):
    """A store on SQLite in `folder` whose quotas no benchmark reaches."""
    return subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--data", folder, "--hash-cost", "minimum",
                             "--storage-quota", "100000M", "--upload-quota", "100000M",
                             "--upload-bytes-per-address", "100000M", "--sign-in-attempts-per-address", "100000",
                             "--connections-per-address", "100000", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def run(binary, with_reader, writes, give_up):
    folder = tempfile.mkdtemp(prefix="store-reader-bench-")
    store = start_store(binary, folder)
    reader = None
    try:
        port = int(store.stdout.readline().strip().rsplit(":", 1)[1])
        token = session(port)
        db = os.path.join(folder, "store.sqlite")
        if with_reader:
            reader = sqlite3.connect(db, isolation_level=None, timeout=0)
            reader.execute("BEGIN")
            reader.execute("SELECT COUNT(*) FROM users").fetchall()
        for _ in range(7):
            upload(port, token, 3 * 1024 * 1024 - 200, timeout=give_up)
        uploads = [timed(lambda t: upload(port, token, 8000, t), give_up) for _ in range(writes)]
        sign_ins = [timed(lambda t: sign_in(port, t), give_up) for _ in range(writes)]
        log_bytes = lambda: os.path.getsize(db + "-wal") if os.path.exists(db + "-wal") else 0
        log = log_bytes()
        given_back, later = None, []
        if reader:
            reader.execute("COMMIT")
            reader.close()
            reader = None
            # Uploads go on while the log is given back: how long that takes, and what they wait.
            ended = time.monotonic()
            while time.monotonic() - ended < 30:
                later.append(timed(lambda t: upload(port, token, 8000, t), give_up))
                if given_back is None and log_bytes() <= 16 * 1048576:
                    given_back = time.monotonic() - ended
                if given_back is not None and len(later) >= writes:
                    break
        return uploads, sign_ins, log, log_bytes(), given_back, later
    finally:
        if reader:
            reader.close()
        store.kill()
        store.wait()
        subprocess.run(["rm", "-rf", folder])


def summary(timings):
    seconds = [t for t, _ in timings]
    failed = sum(1 for _, status in timings if status != 200)
    return f"median {statistics.median(seconds) * 1000:.0f} ms, largest {max(seconds) * 1000:.0f} ms" + (
        f", {failed} not answered 200" if failed else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--writes", type=int, default=20)
    parser.add_argument("--give-up", type=float, default=40)
    args = parser.parse_args()
    for binary in args.binaries:
        for with_reader in (False, True):
            uploads, sign_ins, log, after, given_back, later = run(binary, with_reader, args.writes, args.give_up)
            case = "outside reader open" if with_reader else "no outside reader  "
            line = f"{binary}: {case}: uploads {summary(uploads)}; sign-ins {summary(sign_ins)}; log {log / 1048576:.1f} MiB"
            if with_reader:
                back = f"{given_back:.1f} s" if given_back is not None else "not within 30 s"
                line += (f"; after the reader's end: log back under 16 MiB in {back}, uploads {summary(later)},"
                         f" log {after / 1048576:.1f} MiB")
            print(line, flush=True)


if __name__ == "__main__":
    main()
