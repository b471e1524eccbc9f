#!/usr/bin/env python3
"""Upload latency of a store on SQLite while its write-ahead log is given back
after another program's long read transaction, side by side for one or more
store binaries.

Loopback only, bounded in time and size. For each binary and run: a store on
SQLite in a fresh folder; --writers clients upload 3 MiB documents one after
another the whole time (heavy writing, --write-mib-per-second in all) while a probe client uploads an 8 KB
document every 50 ms and times it. Every upload sums the sizes of its
account's documents (the quotas), which takes longer the more the account
holds: the heavy writers have an account of their own, and the probe takes a
new one every --probe-account-uploads uploads, so that its time does not grow
with the documents the run has stored. Phases:
  before     --phase seconds with no outside reader;
  during     another program holds a read transaction on the store's file until
             the log has grown to --log-mib MiB;
  give-back  the reader has ended: until the log is back under 16 MiB (at most
             --give-back-limit seconds);
  after      --phase seconds more.
Printed per binary and run: per phase the probe's median and largest upload
time and its count, the log's size at the phase's end, and how long the
give-back took. Each binary runs --runs times in a row: the first is the cold
one (the binary's first start; the store's folder is fresh in every run), the
others warm.

usage: store_log_give_back.py STORE_BINARY [STORE_BINARY ...] [--log-mib N] [--writers N] [--write-mib-per-second R] [--runs N] [--probe-account-uploads N]
"""
import argparse, json, os, random, sqlite3, statistics, string, subprocess, sys, tempfile, threading, time, uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from store_upload_spool import exchange, post_head, session  # noqa: E402
from store_writes_beside_reader import start_store  # noqa: E402

LOG_LIMIT = 16 * 1048576
TEXT = "".join(random.choices(string.ascii_lowercase, k=3 * 1024 * 1024))


def body(size):
    return json.dumps({"id": str(uuid.uuid4()), "type": "program", "icon": "", "title": "Large",
                       "description": TEXT[:size], "statements": []}).encode()


def upload(port, token, size, timeout=60):
    data = body(size)
    try:
        return exchange(port, post_head("/rest/programBinary", token, len(data)), data, timeout=timeout)[0]
    except OSError:
        return 0


def run(binary, args):
    folder = tempfile.mkdtemp(prefix="store-give-back-bench-")
    store = start_store(binary, folder, ["--sign-ups-per-address", "100000"])
    db = os.path.join(folder, "store.sqlite")
    log_bytes = lambda: os.path.getsize(db + "-wal") if os.path.exists(db + "-wal") else 0
    phase = ["before"]
    probes = []  # (phase, seconds, status)
    stop = threading.Event()
    failed_writes = [0]
    reader = None
    try:
        port = int(store.stdout.readline().strip().rsplit(":", 1)[1])
        token = session(port, "heavy@bench.invalid")

        # Each writer's uploads start at its share of the rate (later when one takes longer).
        interval = 3 * args.writers / args.write_mib_per_second

        def write():
            while not stop.is_set():
                began = time.monotonic()
                if upload(port, token, 3 * 1024 * 1024 - 200) != 200:
                    failed_writes[0] += 1
                stop.wait(max(0.0, interval - (time.monotonic() - began)))

        def probe():
            probe_token, uploads = None, 0
            while not stop.is_set():
                if uploads % args.probe_account_uploads == 0:
                    probe_token = session(port, f"probe{uploads}@bench.invalid")
                uploads += 1
                began = time.monotonic()
                current = phase[0]
                status = upload(port, probe_token, 8000, timeout=60)
                probes.append((current, time.monotonic() - began, status))
                time.sleep(max(0.0, 0.05 - (time.monotonic() - began)))

        threads = [threading.Thread(target=write) for _ in range(args.writers)] + [threading.Thread(target=probe)]
        for thread in threads:
            thread.start()
        sizes = {}
        time.sleep(args.phase)
        sizes["before"] = log_bytes()

        phase[0] = "during"
        reader = sqlite3.connect(db, isolation_level=None, timeout=0)
        reader.execute("BEGIN")
        reader.execute("SELECT COUNT(*) FROM users").fetchall()
        while log_bytes() < args.log_mib * 1048576:
            time.sleep(0.1)
        sizes["during"] = log_bytes()

        phase[0] = "give-back"
        reader.execute("COMMIT")
        reader.close()
        reader = None
        ended = time.monotonic()
        given_back = None
        while time.monotonic() - ended < args.give_back_limit:
            if log_bytes() <= LOG_LIMIT:
                given_back = time.monotonic() - ended
                break
            time.sleep(0.02)
        # At least a second of probes, so that the phase has some.
        time.sleep(max(0.0, 1.0 - (time.monotonic() - ended)))
        sizes["give-back"] = log_bytes()

        phase[0] = "after"
        time.sleep(args.phase)
        sizes["after"] = log_bytes()
        stop.set()
        for thread in threads:
            thread.join()
        return probes, sizes, given_back, failed_writes[0]
    finally:
        stop.set()
        if reader:
            reader.close()
        store.kill()
        store.wait()
        subprocess.run(["rm", "-rf", folder])


def summary(probes, phase):
    seconds = [t for p, t, _ in probes if p == phase]
    failed = sum(1 for p, _, status in probes if p == phase and status != 200)
    if not seconds:
        return "no uploads"
    return (f"median {statistics.median(seconds) * 1000:.0f} ms, largest {max(seconds) * 1000:.0f} ms"
            f" ({len(seconds)} uploads" + (f", {failed} not answered 200)" if failed else ")"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--log-mib", type=int, default=1024)
    parser.add_argument("--writers", type=int, default=2)
    parser.add_argument("--write-mib-per-second", type=float, default=40)
    parser.add_argument("--phase", type=float, default=5)
    parser.add_argument("--give-back-limit", type=float, default=60)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--probe-account-uploads", type=int, default=40)
    args = parser.parse_args()
    for binary in args.binaries:
        for number in range(args.runs):
            probes, sizes, given_back, failed = run(binary, args)
            back = f"{given_back:.1f} s" if given_back is not None else f"not within {args.give_back_limit:.0f} s"
            print(f"{binary} ({'cold' if number == 0 else 'warm'}): log under 16 MiB {back} after the reader's end"
                  + (f"; {failed} heavy writes not answered 200" if failed else ""), flush=True)
            for phase in ("before", "during", "give-back", "after"):
                print(f"  {phase:10} {summary(probes, phase)}; log {sizes[phase] / 1048576:.1f} MiB at its end",
                      flush=True)


if __name__ == "__main__":
    main()
