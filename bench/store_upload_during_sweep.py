#!/usr/bin/env python3
"""Upload latency of a store on SQLite holding many published documents, while
its housekeeping looks for old unpublished uploads every second, against the
same store sweeping only once at start, side by side for one or more store
binaries.

Loopback only, bounded in count. For each binary: a store on SQLite in a fresh
folder is given --documents published documents (written straight into its
file, old enough for the sweep), then started twice: with an unpublished
lifetime of 2 s (a sweep about every second) and with the default day (one
sweep at start, waited out before uploading). Each time --uploads uploads of an
8 KB document, one after another, are timed: the first --cold of them are the
new process's first (its connections have read nothing yet), the rest after. Printed per
binary and case: the median and largest upload time, cold and warm.

usage: store_upload_during_sweep.py STORE_BINARY [STORE_BINARY ...] [--documents N] [--uploads N] [--cold N]
"""
import argparse, os, sqlite3, statistics, subprocess, sys, tempfile, time, uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from store_upload_spool import document, exchange, post_head, session  # noqa: E402

LIMITS = ["--storage-quota", "100000M", "--upload-quota", "100000M", "--upload-bytes-per-address", "100000M",
          "--connections-per-address", "100000"]


def start(binary, folder, extra):
    store = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--data", folder, "--hash-cost", "minimum"]
                             + LIMITS + extra, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(store.stdout.readline().strip().rsplit(":", 1)[1])
    return store, port


def stop(store):
    store.terminate()
    store.wait(timeout=120)


def seed(folder, documents):
    """Published documents, a day old, written in one transaction."""
    db = sqlite3.connect(os.path.join(folder, "store.sqlite"), isolation_level=None)
    old = int(time.time() * 1000) - 86400 * 1000 * 2
    body = b"x" * 200
    db.execute("BEGIN")
    for i in range(documents):
        key = uuid.uuid4().hex
        program = str(uuid.uuid4())
        db.execute("INSERT INTO binaries (download_key, owner, body, created_at) VALUES (?, 'seed', ?, ?)",
                   (key, body, old + i))
        db.execute("INSERT INTO programs (program_uuid, owner, title, description, icon, download_key, title_folded,"
                   " description_folded, created_at, updated_at) VALUES (?, 'seed', ?, '', '', ?, ?, '', ?, ?)",
                   (program, f"Seed {i}", key, f"seed {i}", old + i, old + i))
        db.execute("INSERT INTO program_keys (download_key, program_uuid) VALUES (?, ?)", (key, program))
    db.execute("COMMIT")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def timed_uploads(port, token, count):
    times = []
    for _ in range(count):
        body = document(8000)
        began = time.monotonic()
        status = exchange(port, post_head("/rest/programBinary", token, len(body)), body, timeout=120)[0]
        times.append(time.monotonic() - began)
        if status != 200:
            print(f"  upload answered {status}", file=sys.stderr)
    return times


def figure(times):
    return f"median {statistics.median(times):.3f} s, largest {max(times):.3f} s" if times else "none"


def run(binary, args):
    folder = tempfile.mkdtemp(prefix="store-sweep-bench-")
    store, port = start(binary, folder, [])
    token = session(port)
    stop(store)
    began = time.monotonic()
    seed(folder, args.documents)
    print(f"{binary}: {args.documents} published documents seeded in {time.monotonic() - began:.0f} s")
    for case, extra, settle in (("sweeping every second", ["--unpublished-lifetime", "2"], 0),
                                ("one sweep at start, waited out", [], 15)):
        store, port = start(binary, folder, extra)
        try:
            time.sleep(settle)
            cold = timed_uploads(port, token, args.cold)
            warm = timed_uploads(port, token, args.uploads - args.cold)
        finally:
            stop(store)
        print(f"  {case}: cold {figure(cold)}; warm {figure(warm)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--documents", type=int, default=1000000)
    parser.add_argument("--uploads", type=int, default=220)
    parser.add_argument("--cold", type=int, default=20)
    args = parser.parse_args()
    for binary in args.binaries:
        run(binary, args)


if __name__ == "__main__":
    main()
