#!/usr/bin/env python3
"""A signed-out token (JWE dir/A128CBC-HS256) under the store's development
key, as the application makes one. Imported by the store's benchmarks; run
alone, it prints one."""
import base64, hashlib, hmac, os, subprocess, time

KEY = b"quillmarsh-development-client-ky"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def anonymous_token():
    header = b64(b'{"alg":"dir","enc":"A128CBC-HS256"}')
    iv = os.urandom(16)
    text = repr(time.time() * 1000.0).encode()
    pad = 16 - len(text) % 16
    text += bytes([pad]) * pad
    enc = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", KEY[16:].hex(), "-iv", iv.hex()],
                         input=text, capture_output=True, check=True).stdout
    al = (len(header) * 8).to_bytes(8, "big")
    tag = hmac.new(KEY[:16], header.encode() + iv + enc + al, hashlib.sha256).digest()[:16]
    return ".".join([header, "", b64(iv), b64(enc), b64(tag)])


if __name__ == "__main__":
    print(anonymous_token())
