#!/usr/bin/env python3
"""Sign-ins, listings and a request that touches no database (a 404) while
clients of several networks keep slow searches in flight, on SQLite.

  bench/store_reads_beside_searches.py [BUILD]   (default: build)
  STORE=path compares another build of the store (e.g. an older one).
  SEEDED=DIR serves the entries of a data folder bench/store_seed filled
  (e.g. 400,000) instead of publishing; the run adds its account there.
  HASH_COST=minimum has sign-ins hash cheaply, so that their time is their
  wait rather than a memory-hard hash slowed by the searches' use of the CPU.
  With SEEDED the searches' texts are fresh ones that cost the most there:
  every trigram of each is in every entry, and no entry holds it.

Publishes ENTRIES (3,000) entries whose descriptions are LENGTH (20,000)
random letters, so that a search for a few letters finds most of them. Then,
idle and with 4 and 16 networks (127.0.0.2, .3, ...) each keeping SEARCHES (2)
searches of fresh texts in flight, times one after another: a sign-in, the
kept first page of the listing and GET /no/such/path, each PROBES (40) times,
and prints their median and 90th percentile. The searches' own count per
second is printed beside them."""
import base64
import hashlib
import hmac
import json
import os
import random
import socket
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
STORE = os.environ.get("STORE", os.path.join(BUILD, "src", "service", "quillmarsh-store"))
ENTRIES = int(os.environ.get("ENTRIES", 3000))
LENGTH = int(os.environ.get("LENGTH", 20000))
SEARCHES = int(os.environ.get("SEARCHES", 2))
PROBES = int(os.environ.get("PROBES", 40))
SEEDED = os.environ.get("SEEDED")
# Text every entry bench/store_seed writes holds, folded, and the rest of its
# entries' texts (the ten words it picks from, and the start of each).
SEEDED_COMMON = " of a picture and prints what it finds, number "
SEEDED_WORDS = ["text", "faces", "receipt", "translate", "label", "sketch", "count", "weather", "scan", "camera"]
KEY = b"quillmarsh-development-client-ky"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def anonymous():
    """A signed-out token (JWE dir/A128CBC-HS256) under the development key."""
    header = b64(b'{"alg":"dir","enc":"A128CBC-HS256"}')
    iv = os.urandom(16)
    text = repr(time.time() * 1000.0).encode()
    text += bytes([16 - len(text) % 16]) * (16 - len(text) % 16)
    enc = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", KEY[16:].hex(), "-iv", iv.hex()],
                         input=text, capture_output=True, check=True).stdout
    tag = hmac.new(KEY[:16], header.encode() + iv + enc + (len(header) * 8).to_bytes(8, "big"),
                   hashlib.sha256).digest()[:16]
    return ".".join([header, "", b64(iv), b64(enc), b64(tag)])


class Connection:
    """One keep-alive HTTP/1.1 connection from a loopback address of its own."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=600, source_address=(source, 0))
        self.buffer = b""

    def request(self, method, target, auth, body=b"", content_type="application/json"):
        head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        self.sock.sendall(head + body)
        while b"\r\n\r\n" not in self.buffer:
            self.read_more()
        header, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        length = 0
        for line in header.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buffer) < length:
            self.read_more()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return int(header.split(b" ")[1]), body

    def read_more(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise ConnectionError("the store closed the connection")
        self.buffer += data


def letters(count):
    return "".join(random.choices(string.ascii_lowercase, k=count))


def costly_texts(count):
    """Texts joined from two to four pieces of SEEDED_COMMON: every trigram of
    each is in every entry and no entry holds the text, so none is found
    through the index; distinct, so no reply the store keeps serves one."""
    common = SEEDED_COMMON
    entries = ["reads the " + w + common for w in SEEDED_WORDS] + ["snippet  " + w for w in SEEDED_WORDS]
    trigrams = {common[i:i + 3] for i in range(len(common) - 2)}
    found = set()
    while len(found) < count:
        pieces = []
        for _ in range(random.choice((2, 3, 4))):
            i = random.randrange(len(common) - 3)
            pieces.append(common[i:random.randrange(i + 3, len(common) + 1)])
        text = "".join(pieces).strip()
        if (len(text) <= 200 and all(text[i:i + 3] in trigrams for i in range(len(text) - 2))
                and not any(text in e for e in entries)):
            found.add(text)
    return list(found)


def document(title, description):
    with open(os.path.join(ROOT, "examples", "hello.quillmarsh"), encoding="utf-8") as f:
        program = json.load(f)
    program["title"] = title
    program["description"] = description
    return json.dumps(program).encode()


def main():
    if not os.access(STORE, os.X_OK):
        print(f"store_reads_beside_searches: {STORE} is not built")
        return
    work = tempfile.mkdtemp()
    log = open(os.path.join(work, "store.log"), "w")
    store = subprocess.Popen([STORE, "--listen", "127.0.0.1:0", "--data", SEEDED or work, "--publishes-per-account", "1000000",
                              "--storage-quota", "4096M", "--upload-quota", "4096M", "--upload-bytes-per-address", "8192M",
                              "--sign-in-attempts-per-address", "1000000", "--sign-in-attempts-per-email", "1000000",
                              "--max-description-length", str(LENGTH)]
                             + (["--hash-cost", os.environ["HASH_COST"]] if os.environ.get("HASH_COST") else []),
                             stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        port = int(store.stdout.readline().strip().rsplit(":", 1)[1])
        run(port)
    finally:
        store.terminate()
        store.wait()
        log.close()
        with open(os.path.join(work, "store.log")) as f:
            errors = f.read()
        if store.returncode not in (0, -15) or "rror" in errors:
            print(f"store exited {store.returncode}; its log:\n{errors[-2000:]}")
        subprocess.run(["rm", "-rf", work])


def run(port):
    # An account of each hash cost: a sign-in checks the hash as it was written.
    account = {"email": f"bench{os.environ.get('HASH_COST', '')}@bench.invalid", "password": "correct horse"}
    c = Connection(port)
    c.request("POST", "/api/signUpUsingEmail", anonymous(), json.dumps(dict(account, displayName="Bench")).encode())
    status, body = c.request("POST", "/api/signInUsingEmail", anonymous(), json.dumps(account).encode())
    token = json.loads(body)["data"]["token"]
    texts = costly_texts(2000) if SEEDED else []
    start = time.time()
    for i in range(0 if SEEDED else ENTRIES):
        title, description = f"Long {i}", letters(LENGTH)
        status, body = c.request("POST", "/rest/programBinary", token, document(title, description),
                                 "application/octet-stream")
        key = json.loads(body)["data"]["downloadKey"]
        entry = {"programTitle": title, "programDescription": description, "programIcon": "",
                 "programDownloadKey": key}
        status, body = c.request("POST", "/rest/program", token, json.dumps(entry).encode())
        if status != 200:
            raise RuntimeError(f"publishing failed: {status} {body[:200]}")
    if SEEDED:
        print(f"machine: {os.cpu_count()} cores; entries seeded in {SEEDED}; searches of texts found nowhere"
              f" whose every trigram is in every entry (such as {texts[0]!r})")
    else:
        print(f"machine: {os.cpu_count()} cores; {ENTRIES} entries of {LENGTH} letters published in "
              f"{time.time() - start:.0f} s")
    # A short page: the probe times the wait for a thread, not the reply's bytes.
    listing = "/rest/program?limit=5&start=0"
    c.request("GET", listing, anonymous())

    for networks in (0, 4, 16):
        stop = threading.Event()
        searched = [0]
        cut = [0]
        search_times = []

        def search(network):
            connection = Connection(port, f"127.0.0.{2 + network}")
            auth = anonymous()
            turn = random.randrange(len(texts)) if texts else 0
            while not stop.is_set():
                text = urllib.parse.quote(texts[turn % len(texts)]) if texts else letters(3)
                turn += 1
                t0 = time.perf_counter()
                # The store keeps replies by page and text: pages of 30 to 40 make
                # a kept reply as rare as among 20,000 texts.
                limit = random.randint(30, 40) if texts else 40
                status, body = connection.request("GET", f"/rest/program?limit={limit}&start=0&searchText={text}",
                                                  auth)
                search_times.append((time.perf_counter() - t0) * 1000)
                if status != 200:
                    raise RuntimeError(f"a search answered {status}: {body[:200]}")
                searched[0] += 1
                cut[0] += b'"searchCut":true' in body

        threads = [threading.Thread(target=search, args=(n,)) for n in range(networks) for _ in range(SEARCHES)]
        for t in threads:
            t.start()
        time.sleep(1 if networks else 0)
        probe = Connection(port, "127.0.0.200")
        times = {"sign-in": [], "listing": [], "404": []}
        counted = searched[0]
        began = time.time()
        for _ in range(PROBES):
            for name, method, target, body in (("sign-in", "POST", "/api/signInUsingEmail", json.dumps(account).encode()),
                                               ("listing", "GET", listing, b""),
                                               ("404", "GET", "/no/such/path", b"")):
                auth = anonymous()
                t0 = time.perf_counter()
                status, _ = probe.request(method, target, auth, body)
                times[name].append((time.perf_counter() - t0) * 1000)
                expected = 404 if name == "404" else 200
                if status != expected:
                    raise RuntimeError(f"{name} answered {status}")
        rate = (searched[0] - counted) / (time.time() - began)
        stop.set()
        for t in threads:
            t.join()
        label = f"{networks} networks x {SEARCHES} searches" if networks else "idle"
        parts = [f"{name} {statistics.median(v):7.2f} / {statistics.quantiles(v, n=10)[-1]:7.2f} ms"
                 for name, v in times.items()]
        searches = (f"searches {rate:.0f}/s, median {statistics.median(search_times):.0f} ms, "
                    f"{cut[0]} of {searched[0]} cut" if search_times else "")
        print(f"{label:26} " + "   ".join(parts) + f"   (median / p90; {searches}; load "
              f"{os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
