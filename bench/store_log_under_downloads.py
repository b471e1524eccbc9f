#!/usr/bin/env python3
"""SQLite's write-ahead log while downloads overlap with writes.

Loopback only, bounded in time. A store on SQLite holds one published 4 MiB
document; --readers clients fetch it one download after another, each read at
--rate bytes/s and started at staggered moments, so that downloads always
overlap, while one account uploads a 2 MiB document and publishes it as the
new version of its entry over and over. Sampled every 0.2 s: the size of the
log (store.sqlite-wal) and of the database. Printed: the log's largest size
while the downloads ran, its size when they had stopped, its size after one
more write once they had stopped, the database's size, the writes answered
200 and the others (by status), and the downloads that were whole.

usage: store_log_under_downloads.py STORE_BINARY [--readers N] [--seconds S] [-- extra store options]
"""
import argparse, json, os, socket, subprocess, sys, tempfile, threading, time, uuid
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from store_upload_spool import document, exchange, post_head, session  # noqa: E402


def upload(port, token, size):
    body = document(size)
    status, reply = exchange(port, post_head("/rest/programBinary", token, len(body)), body)
    return status, (json.loads(reply)["data"]["downloadKey"] if status == 200 else None)


def publish(port, token, key, entry_uuid=None):
    entry = {"programTitle": "Large", "programDescription": "", "programIcon": "", "programDownloadKey": key}
    if entry_uuid:
        entry["programUuid"] = entry_uuid
    body = json.dumps(entry).encode()
    head = post_head("/rest/program", token, len(body)).replace(b"\r\n\r\n", b"\r\nContent-Type: application/json\r\n\r\n")
    status, reply = exchange(port, head, body)
    return status, (json.loads(reply)["data"]["programUuid"] if status == 200 else None)


def paced_download(port, key, rate, size):
    """One download read at `rate` bytes/s; answers whether it was whole."""
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.sendall(f"GET /files/{key} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
    got = 0
    began = time.monotonic()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(16384)
        if not chunk:
            return False
        data += chunk
    got = len(data.partition(b"\r\n\r\n")[2])
    while got < size:
        chunk = s.recv(16384)
        if not chunk:
            break
        got += len(chunk)
        time.sleep(max(0.0, began + got / rate - time.monotonic()))
    s.close()
    return got == size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--readers", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rate", type=float, default=1e6)
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]

    folder = tempfile.mkdtemp(prefix="store-log-bench-")
    store = subprocess.Popen([args.binary, "--listen", "127.0.0.1:0", "--data", folder, "--hash-cost", "minimum",
                              "--storage-quota", "100000M", "--upload-quota", "100000M",
                              "--upload-bytes-per-address", "100000M", "--publishes-per-account", "1000000",
                              "--connections-per-address", "100000"] + extra,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(store.stdout.readline().strip().rsplit(":", 1)[1])
        token = session(port)
        size = 4 * 1024 * 1024
        _, public_key = upload(port, token, size - 200)
        publish(port, token, public_key)
        download_size = int(exchange(port, f"GET /files/{public_key} HTTP/1.1\r\nHost: h\r\n\r\n".encode())[1].__len__())
        _, replaced_key = upload(port, token, 2 * 1024 * 1024 - 200)
        _, entry = publish(port, token, replaced_key)

        log_file = os.path.join(folder, "store.sqlite-wal")
        db_file = os.path.join(folder, "store.sqlite")
        size_of = lambda path: os.path.getsize(path) if os.path.exists(path) else 0
        stop_reading = threading.Event()
        stop_writing = threading.Event()
        largest = [0]
        whole = Counter()

        def sample():
            while not stop_writing.is_set():
                largest[0] = max(largest[0], size_of(log_file))
                time.sleep(0.2)

        def reader(index):
            time.sleep(index * 4.2 / args.readers)  # staggered: downloads always overlap
            while not stop_reading.is_set():
                whole[paced_download(port, public_key, args.rate, download_size)] += 1

        writes = Counter()

        def writer():
            while not stop_writing.is_set():
                status, key = upload(port, token, 2 * 1024 * 1024 - 200)
                if status == 200:
                    status, _ = publish(port, token, key, entry)
                writes[status] += 1

        threads = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(args.readers)]
        sampler = threading.Thread(target=sample, daemon=True)
        writing = threading.Thread(target=writer, daemon=True)
        began = time.monotonic()
        for t in threads + [sampler, writing]:
            t.start()
        time.sleep(args.seconds)
        stop_reading.set()
        for t in threads:
            t.join(timeout=120)
        stop_writing.set()
        writing.join(timeout=120)
        took = time.monotonic() - began
        after_downloads = size_of(log_file)
        status, key = upload(port, token, 2 * 1024 * 1024 - 200)
        if status == 200:
            status, _ = publish(port, token, key, entry)
        mib = lambda n: n / 1048576
        print(f"{args.readers} readers at {args.rate / 1e6:.1f} MB/s of a 4 MiB document, one account replacing a "
              f"2 MiB document, {took:.0f} s: log at most {mib(largest[0]):.1f} MiB, "
              f"{mib(after_downloads):.1f} MiB when the downloads had stopped, {mib(size_of(log_file)):.1f} MiB after "
              f"one more write (answered {status}); database {mib(size_of(db_file)):.1f} MiB; "
              f"writes {dict(writes)}; downloads whole/cut {whole[True]}/{whole[False]}")
    finally:
        store.kill()
        store.wait()
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
