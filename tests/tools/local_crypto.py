#!/usr/bin/env python3
"""Independent implementation of Zephra's local scrambling and body envelope,
used by the tests to check the program's output from outside.

  local_crypto.py unscramble KEY IN OUT   QV1 file -> plain bytes
  local_crypto.py scramble   KEY IN OUT   plain bytes -> QV1 file
  local_crypto.py open       KEYHEX IN OUT  envelope JSON -> plaintext bytes
  local_crypto.py seal       KEYHEX IN OUT  plaintext bytes -> {"payload": ...}

KEY is the 40-character local key text, KEYHEX the 64-hex body key.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"QV1\x00"
LEGACY = b"QV2\x00"


def unscramble(key, data):
    if data[:4] != MAGIC:
        raise SystemExit("no magic")
    nonce, body = data[4:20], data[20:]
    if len(nonce) != 16:
        raise SystemExit("truncated")
    stream = hashlib.shake_256(key + nonce).digest(len(body))
    return bytes(a ^ b for a, b in zip(body, stream))


def scramble(key, data):
    nonce = os.urandom(16)
    stream = hashlib.shake_256(key + nonce).digest(len(data))
    return MAGIC + nonce + bytes(a ^ b for a, b in zip(data, stream))


def open_envelope(keyhex, data):
    body = json.loads(data.decode("utf-8"))
    text = body.get("payload") or body.get("encrypted")
    raw = base64.b64decode(text)
    if raw[:4] == LEGACY:
        raw = raw[4:]
    return AESGCM(bytes.fromhex(keyhex)).decrypt(raw[:12], raw[12:], None)


def seal(keyhex, data):
    nonce = os.urandom(12)
    ct = AESGCM(bytes.fromhex(keyhex)).encrypt(nonce, data, None)
    return json.dumps({"payload": base64.b64encode(nonce + ct).decode("ascii")}).encode()


def main():
    mode, key, src, dst = sys.argv[1:5]
    with open(src, "rb") as f:
        data = f.read()
    if mode == "unscramble":
        out = unscramble(key.encode("ascii"), data)
    elif mode == "scramble":
        out = scramble(key.encode("ascii"), data)
    elif mode == "open":
        out = open_envelope(key, data)
    elif mode == "seal":
        out = seal(key, data)
    else:
        raise SystemExit("unknown mode " + mode)
    with open(dst, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
