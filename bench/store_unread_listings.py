#!/usr/bin/env python3
"""Memory of the store while clients ask for a large listing and read none of it.

Loopback only, bounded in time. A SQLite store with 500 entries of 8,000
characters (a 500-row listing of about 4 MiB); the listing is asked for once
and read whole (so it is built and kept), then --readers connections each send
the same request and read nothing. Printed: the store's resident and anonymous
memory (RssAnon) before, once every reply has been answered or started and
the store is quiet, and after the readers have gone; and how many got 200 and
how many were refused (503), from the status lines they were sent. With
--waves, the readers come and go that many times. The entries are written
beside the store, so its housekeeping may still be indexing them (and changing
the listing's version) when the listing is first built: the readers then find
the kept page stale, as after any change.

usage: store_unread_listings.py STORE_BINARY [--readers N] [--waves N] [-- extra store options]
"""
import argparse, os, socket, sqlite3, subprocess, sys, tempfile, time

from store_token import anonymous_token


def start(store, data, extra):
    address = os.path.join(data, "address")
    log = open(os.path.join(data, "store.log"), "ab")
    with open(address, "w"):
        pass
    proc = subprocess.Popen([store, "--listen", "127.0.0.1:0", "--data", data] + extra,
                            stdout=open(address, "w"), stderr=log)
    for _ in range(600):
        with open(address) as f:
            line = next((l.strip() for l in f if "127.0.0.1:" in l), "")
        if line:
            return proc, int(line.rsplit(":", 1)[1])
        if proc.poll() is not None:
            sys.exit("the store ended at start; see " + log.name)
        time.sleep(0.1)
    proc.kill()
    sys.exit("the store printed no address within a minute")


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def memory(pid):
    return (f"RSS {status_kib(pid, 'VmRSS:') / 1024:6.1f} MiB  anonymous {status_kib(pid, 'RssAnon:') / 1024:6.1f} MiB"
            f"  files {status_kib(pid, 'RssFile:') / 1024:5.1f} MiB  shared {status_kib(pid, 'RssShmem:') / 1024:5.1f} MiB")


def quiet(pid):
    """Waits until the store's CPU time stops moving (at most 20 s)."""
    def ticks():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    last = ticks()
    for _ in range(40):
        time.sleep(0.5)
        now = ticks()
        if now == last:
            return
        last = now


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("store")
    parser.add_argument("--readers", type=int, default=24)
    parser.add_argument("--waves", type=int, default=1)
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as data:
        proc, port = start(args.store, data, args.extra)
        proc.terminate()
        proc.wait()
        db = sqlite3.connect(os.path.join(data, "store.sqlite"))
        db.execute("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 500)"
                   " INSERT INTO programs (program_uuid, owner, title, description, icon, download_key,"
                   " title_folded, description_folded, created_at, updated_at)"
                   " SELECT 'u' || i, 'o', 'Lamp ' || i, d, '', 'k' || i, 'lamp ' || i, d, i, i"
                   " FROM s, (SELECT replace(hex(zeroblob(4000)), '0', 'a') AS d)")
        db.commit()
        db.close()
        proc, port = start(args.store, data, args.extra)
        try:
            request = (f"GET /rest/program?limit=500 HTTP/1.1\r\nHost: h\r\n"
                       f"Authorization: {anonymous_token()}\r\n\r\n").encode()
            # Read whole once: built and kept.
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.sendall(request.replace(b"HTTP/1.1\r\n", b"HTTP/1.1\r\nConnection: close\r\n", 1))
            size = 0
            while chunk := s.recv(1 << 20):
                size += len(chunk)
            s.close()
            quiet(proc.pid)
            print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}")
            print(f"listing: {size / 1048576:.1f} MiB")
            print(f"before:  {memory(proc.pid)}")
            for wave in range(args.waves):
                readers = []
                for _ in range(args.readers):
                    r = socket.socket()
                    # A small receive buffer: the reply stays in the store, as with a slow client.
                    r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    r.connect(("127.0.0.1", port))
                    r.sendall(request)
                    readers.append(r)
                quiet(proc.pid)
                statuses = []
                for r in readers:
                    r.settimeout(10)
                    try:
                        head = r.recv(64)
                        statuses.append(int(head.split(b" ")[1]) if head else 0)
                    except OSError:
                        statuses.append(0)
                print(f"held:    {memory(proc.pid)}  peak RSS {status_kib(proc.pid, 'VmHWM:') / 1024:.1f} MiB")
                print(f"replies: {statuses.count(200)} of 200, {statuses.count(503)} of 503,"
                      f" {len(statuses) - statuses.count(200) - statuses.count(503)} other")
                for r in readers:
                    r.close()
                quiet(proc.pid)
                print(f"after:   {memory(proc.pid)}")
        finally:
            proc.terminate()
            proc.wait()


main()
