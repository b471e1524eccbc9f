#!/usr/bin/env python3
"""Sign-ins, listings and a request that touches no database (a 404) while
clients of several networks keep slow searches in flight, on SQLite.

  bench/store_reads_beside_searches.py [BUILD]   (default: build)
  STORE=path compares another build of the store (e.g. an older one).
  DATA=folder keeps the published entries there and takes them from there on
  later runs (each run works on a copy), so that stores are compared on the
  same entries and a run need not publish them again.
  SEEDED=DIR serves the entries of a data folder bench/store_seed filled
  (e.g. 400,000) instead of publishing; the run adds its account there.
  With SEEDED the searches' texts are fresh ones that cost the most there:
  every trigram of each is in every entry, and no entry holds it. The
  searches the store cut short are counted.
  HASH_COST=minimum has sign-ins hash cheaply, so that their time is their
  wait rather than a memory-hard hash slowed by the searches' use of the CPU.

Publishes ENTRIES (3,000) entries whose descriptions are LENGTH (20,000)
random letters, so that a search for a few letters finds most of them. Then,
idle and with 4 and 16 networks (127.0.0.2, .3, ...) each keeping SEARCHES (2)
searches of fresh texts in flight, times one after another: a sign-in, the
kept first page of the listing and GET /no/such/path, each PROBES (40) times,
and prints their median and 90th percentile. The searches' own count per
second and median time are printed beside them, with the load average. NETWORKS ("0 4 16") sets the phases, PROBED
("sign-in listing 404") the probes.

The searching clients run in processes of their own, so that the times of the
probes are the store's, not the wait for the interpreter's lock held by a
client reading its reply. Every phase is run twice on one store: first cold
(its connections' caches and the kept pages empty), then warm."""
import json
import os
import random
import socket
import statistics
import string
import subprocess
import sys
import tempfile
import multiprocessing
import shutil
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
NETWORKS = [int(n) for n in os.environ.get("NETWORKS", "0 4 16").split()]
# The probes timed; PROBED="404" times only the request that touches no database.
PROBED = os.environ.get("PROBED", "sign-in listing 404").split()
DATA = os.environ.get("DATA")
SEEDED = os.environ.get("SEEDED")
HASH_COST = os.environ.get("HASH_COST")
# Text every entry bench/store_seed writes holds, folded, and the rest of its
# entries' texts (the ten words it picks from, and the start of each).
SEEDED_COMMON = " of a picture and prints what it finds, number "
SEEDED_WORDS = ["text", "faces", "receipt", "translate", "label", "sketch", "count", "weather", "scan", "camera"]
from store_token import anonymous_token as anonymous


class Connection:
    """One keep-alive HTTP/1.1 connection from a loopback address of its own."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=600, source_address=(source, 0))
        self.buffer = bytearray()

    def request(self, method, target, auth, body=b"", content_type="application/json"):
        head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        self.sock.sendall(head + body)
        while b"\r\n\r\n" not in self.buffer:
            self.read_more()
        header, rest = bytes(self.buffer).split(b"\r\n\r\n", 1)
        self.buffer = bytearray(rest)
        length = 0
        for line in header.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buffer) < length:
            self.read_more()
        body = bytes(self.buffer[:length])
        del self.buffer[:length]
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
    if DATA and SEEDED:
        print("store_reads_beside_searches: DATA and SEEDED are each a store's entries; give one")
        return
    work = tempfile.mkdtemp()
    published = DATA and os.path.exists(os.path.join(DATA, "published"))
    if published:
        shutil.rmtree(work)
        shutil.copytree(DATA, work, ignore=shutil.ignore_patterns("published", "store.log", "request-bodies"))
    log = open(os.path.join(work, "store.log"), "w")
    store = subprocess.Popen([STORE, "--listen", "127.0.0.1:0", "--data", SEEDED or work, "--publishes-per-account", "1000000",
                              "--storage-quota", "4096M", "--upload-quota", "4096M", "--upload-bytes-per-address", "8192M",
                              "--sign-in-attempts-per-address", "1000000", "--sign-in-attempts-per-email", "1000000",
                              "--max-description-length", str(LENGTH)]
                             + (["--hash-cost", HASH_COST] if HASH_COST else []),
                             stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        port = int(store.stdout.readline().strip().rsplit(":", 1)[1])
        run(port, publish=not (published or SEEDED))
    finally:
        store.terminate()
        store.wait()
        log.close()
        with open(os.path.join(work, "store.log")) as f:
            errors = f.read()
        if store.returncode not in (0, -15) or "rror" in errors:
            print(f"store exited {store.returncode}; its log:\n{errors[-2000:]}")
        if DATA and not published:
            shutil.rmtree(DATA, ignore_errors=True)
            shutil.copytree(work, DATA, ignore=shutil.ignore_patterns("store.log", "request-bodies"))
            open(os.path.join(DATA, "published"), "w").close()
        subprocess.run(["rm", "-rf", work])


def search(port, network, stop, counts, times, texts):
    """Keeps one search of a fresh text in flight from 127.0.0.(2 + network)
    until stopped, counting the searches and those cut short in counts, and
    putting the list of their times in ms on times as it ends."""
    random.seed()
    connection = Connection(port, f"127.0.0.{2 + network}")
    auth = anonymous()
    turn = random.randrange(len(texts)) if texts else 0
    took = []
    try:
        while not stop.is_set():
            text = urllib.parse.quote(texts[turn % len(texts)]) if texts else letters(3)
            turn += 1
            # The store keeps replies by page and text: pages of 30 to 40 make
            # a kept reply as rare as among 20,000 texts.
            limit = random.randint(30, 40) if texts else 40
            t0 = time.perf_counter()
            status, body = connection.request("GET", f"/rest/program?limit={limit}&start=0&searchText={text}", auth)
            took.append((time.perf_counter() - t0) * 1000)
            if status != 200:
                raise RuntimeError(f"a search answered {status}: {body[:200]}")
            with counts.get_lock():
                counts[0] += 1
                counts[1] += b'"searchCut":true' in body
    finally:
        # Even after a failure, so that the run is not left waiting for it.
        times.put(took)


def run(port, publish=True):
    # An account of each hash cost: a sign-in checks the hash as it was
    # written. A kept or seeded store may hold it already.
    account = {"email": f"bench{HASH_COST or ''}@bench.invalid", "password": "correct horse"}
    c = Connection(port)
    c.request("POST", "/api/signUpUsingEmail", anonymous(), json.dumps(dict(account, displayName="Bench")).encode())
    status, body = c.request("POST", "/api/signInUsingEmail", anonymous(), json.dumps(account).encode())
    if status != 200:
        raise RuntimeError(f"signing in failed: {status} {body[:200]}")
    token = json.loads(body)["data"]["token"]
    texts = costly_texts(2000) if SEEDED else []
    start = time.time()
    for i in range(ENTRIES if publish else 0):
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
        print(f"machine: {os.cpu_count()} cores; {ENTRIES} entries of {LENGTH} letters "
              + (f"published in {time.time() - start:.0f} s" if publish else "taken from " + DATA))
    # A short page: the probe times the wait for a thread, not the reply's bytes.
    listing = "/rest/program?limit=5&start=0"
    c.request("GET", listing, anonymous())

    for warmth in ("cold", "warm"):
        for networks in NETWORKS:
            stop = multiprocessing.Event()
            counts = multiprocessing.Array("q", 2)  # searches, of them cut short
            search_times = multiprocessing.Queue()
            clients = [multiprocessing.Process(target=search, args=(port, n, stop, counts, search_times, texts))
                       for n in range(networks) for _ in range(SEARCHES)]
            for client in clients:
                client.start()
            time.sleep(1 if networks else 0)
            probe = Connection(port, "127.0.0.200")
            times = {name: [] for name in PROBED}
            counted = counts[0]
            began = time.time()
            for _ in range(PROBES):
                for name, method, target, body in (("sign-in", "POST", "/api/signInUsingEmail", json.dumps(account).encode()),
                                                   ("listing", "GET", listing, b""),
                                                   ("404", "GET", "/no/such/path", b"")):
                    if name not in times:
                        continue
                    auth = anonymous()
                    t0 = time.perf_counter()
                    status, _ = probe.request(method, target, auth, body)
                    times[name].append((time.perf_counter() - t0) * 1000)
                    expected = 404 if name == "404" else 200
                    if status != expected:
                        raise RuntimeError(f"{name} answered {status}")
            rate = (counts[0] - counted) / (time.time() - began)
            stop.set()
            # Taken before the joins: a client ends only once its list is read.
            took = [t for _ in clients for t in search_times.get()]
            for client in clients:
                client.join()
            if any(client.exitcode for client in clients):
                raise RuntimeError("a searching client failed")
            label = f"{warmth}, " + (f"{networks} networks x {SEARCHES} searches" if networks else "idle")
            parts = [f"{name} {statistics.median(v):7.2f} / {statistics.quantiles(v, n=10)[-1]:7.2f} ms"
                     for name, v in times.items()]
            searches = (f"searches {rate:.0f}/s, median {statistics.median(took):.0f} ms, "
                        f"{counts[1]} of {counts[0]} cut; " if took else "")
            print(f"{label:32} " + "   ".join(parts) + f"   (median / p90; {searches}load {os.getloadavg()[0]:.1f})",
                  flush=True)


if __name__ == "__main__":
    main()
