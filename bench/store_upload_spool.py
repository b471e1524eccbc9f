#!/usr/bin/env python3
"""Large uploads against a store that many client keys load with unfinished bodies.

Loopback only, bounded in time. Two figures:
  upload  a document of --mib MiB sent at --rate bytes/s while --keys client keys
          (X-Forwarded-For /64s behind --trusted-proxy 127.0.0.1) each hold an
          unfinished body of --held KiB and keep it coming slowly: the status of
          the upload, the MiB sent when it was answered, and the seconds it took;
  memory  the store's resident memory idle, at its highest during a storm of
          abandoned uploads (--storm connections, each sending --storm-mib MiB of a
          16 MiB body and hanging up), and 60 s after the storm.

usage: store_upload_spool.py STORE_BINARY [upload|memory|both] [-- extra store options]
"""
import argparse, json, os, random, socket, string, subprocess, sys, tempfile, threading, time, uuid

from store_token import anonymous_token


def exchange(port, head, body=b"", timeout=60):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(head + body)
    return read_reply(s)


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return 0, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    if status == 100:
        return read_reply_from(s, rest)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, rest


def read_reply_from(s, rest):
    class Prefixed:
        def __init__(self):
            self.rest = rest
        def recv(self, n):
            if self.rest:
                out, self.rest = self.rest, b""
                return out
            return s.recv(n)
    return read_reply(Prefixed())


def post_head(path, token, length, forwarded=None):
    head = f"POST {path} HTTP/1.1\r\nHost: h\r\nAuthorization: {token}\r\nContent-Length: {length}\r\n"
    if forwarded:
        head += f"X-Forwarded-For: {forwarded}\r\n"
    return (head + "\r\n").encode()


def session(port, email="bench@bench.invalid"):
    anon = anonymous_token()
    account = json.dumps({"email": email, "displayName": "Bench", "password": "correct horse"}).encode()
    exchange(port, post_head("/api/signUpUsingEmail", anon, len(account)), account)
    sign_in = json.dumps({"email": email, "password": "correct horse"}).encode()
    status, body = exchange(port, post_head("/api/signInUsingEmail", anon, len(sign_in)), sign_in)
    return json.loads(body)["data"]["token"]


def document(size):
    text = "".join(random.choices(string.ascii_lowercase, k=size))
    return json.dumps({"id": str(uuid.uuid4()), "type": "program", "icon": "", "title": "Large",
                       "description": text, "statements": []}).encode()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def start(binary, extra):
    folder = tempfile.mkdtemp(prefix="store-spool-bench-")
    store = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--data", folder, "--hash-cost", "minimum",
                              "--trusted-proxy", "127.0.0.1", "--max-body-bytes", "17M"] + extra,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(store.stdout.readline().strip().rsplit(":", 1)[1])
    return store, port


def upload_figure(args, binary, extra):
    store, port = start(binary, extra)
    try:
        token = session(port)
        stop = threading.Event()
        holders = []
        for key in range(args.keys):
            s = socket.create_connection(("127.0.0.1", port), timeout=120)
            s.sendall(post_head("/rest/programBinary", token, 16 * 1024 * 1024, f"2001:db8:{key:x}::1"))
            s.sendall(b" " * (args.held * 1024))
            holders.append(s)

        def keep_coming():  # each holder sends 2 KiB a second: slow, but coming on
            while not stop.wait(1.0):
                for s in holders:
                    try:
                        s.send(b" " * 2048)
                    except OSError:
                        pass
        keeper = threading.Thread(target=keep_coming, daemon=True)
        keeper.start()
        time.sleep(2)
        bytes_ = document(args.mib * 1024 * 1024 - 64 * 1024)
        s = socket.create_connection(("127.0.0.1", port), timeout=180)
        s.sendall(post_head("/rest/programBinary", token, len(bytes_), "2001:db8:ffff::1"))
        piece = 64 * 1024
        interval = piece / args.rate
        began = time.monotonic()
        sent = 0
        s.setblocking(False)
        answered = b""
        while sent < len(bytes_):
            try:
                answered += s.recv(65536)
                if answered:
                    break
            except BlockingIOError:
                pass
            except OSError:
                break
            try:
                s.setblocking(True)
                s.sendall(bytes_[sent:sent + piece])
                s.setblocking(False)
            except OSError:
                break
            sent += piece
            time.sleep(max(0.0, began + sent / args.rate - time.monotonic()))
        s.setblocking(True)
        s.settimeout(120)
        if answered:
            status = int(answered.split(b" ")[1])
        else:
            status, _ = read_reply(s)
        took = time.monotonic() - began
        stop.set()
        print(f"upload: {args.mib} MiB at {args.rate / 1e6:.1f} MB/s beside {args.keys} keys holding "
              f"{args.held} KiB bodies: status {status}, {min(sent, len(bytes_)) / 1048576:.1f} MiB sent, {took:.1f} s")
    finally:
        store.kill()
        store.wait()


def memory_figure(args, binary, extra):
    store, port = start(binary, extra)
    try:
        token = session(port)
        time.sleep(2)
        idle = rss_kib(store.pid)
        highest = idle
        began = time.monotonic()
        piece = b" " * (args.storm_mib * 1024 * 1024)
        opened = 0
        while time.monotonic() - began < args.storm_seconds:
            batch = []
            for i in range(64):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                    s.sendall(post_head("/rest/programBinary", token, 16 * 1024 * 1024, f"2001:db8:{opened % 256:x}::1"))
                    s.sendall(piece)
                    batch.append(s)
                    opened += 1
                except OSError:
                    pass
            highest = max(highest, rss_kib(store.pid))
            for s in batch:
                s.close()
            highest = max(highest, rss_kib(store.pid))
        time.sleep(60)
        after = rss_kib(store.pid)
        print(f"memory: idle {idle / 1024:.0f} MiB, highest during {opened} abandoned uploads of "
              f"{args.storm_mib} MiB {highest / 1024:.0f} MiB, 60 s after {after / 1024:.0f} MiB")
    finally:
        store.kill()
        store.wait()


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("figure", nargs="?", default="both", choices=["upload", "memory", "both"])
    parser.add_argument("--keys", type=int, default=256)
    parser.add_argument("--held", type=int, default=512, help="KiB each key holds")
    parser.add_argument("--mib", type=int, default=16)
    parser.add_argument("--rate", type=float, default=1e6)
    parser.add_argument("--storm-mib", type=int, default=4)
    parser.add_argument("--storm-seconds", type=float, default=30)
    args = parser.parse_args(argv)
    if args.figure in ("upload", "both"):
        upload_figure(args, args.binary, extra)
    if args.figure in ("memory", "both"):
        memory_figure(args, args.binary, extra)


if __name__ == "__main__":
    main()
