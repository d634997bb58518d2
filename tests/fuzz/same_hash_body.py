#!/usr/bin/env python3
"""Writes an MCP ping whose params hold an object of member names that all
share one value of libstdc++'s unkeyed string hash (64-bit builds): the body
a sender would compute to flood a hash table keyed by the names it sends.

The names are those of tests/support/same_hash_names.h (ascii form): 16
bytes, "n" and seven base-36 digits of the name's number, then the one
8-byte word that brings the hash's state to a fixed value; names with a byte
of 0 or above 0x7F are skipped, so the JSON text carries every name as
written or escaped.

Usage: same_hash_body.py [COUNT] [OUT]
  COUNT  number of names (default 40000)
  OUT    file to write (default tests/fuzz/cases/mcp_request/ping-same-hash-names)
"""
import json
import os
import sys

MASK = (1 << 64) - 1
MUL = (0xC6A4A793 << 32) + 0x5BD1E995
SEED = 0xC70F6907
TARGET = 0x5A6B7C8D9EAFB0C1  # the state after the second word
INV = pow(MUL, -1, 1 << 64)
DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz"


def shift_mix(v):
    return v ^ (v >> 47)


def mix(w):
    return (shift_mix((w * MUL) & MASK) * MUL) & MASK


def unmix(v):
    return (shift_mix((v * INV) & MASK) * INV) & MASK


def library_hash(data):
    """libstdc++'s hash of bytes (its murmur-style _Hash_bytes), to check."""
    n = len(data)
    h = (SEED ^ (n * MUL)) & MASK
    whole = n & ~7
    for i in range(0, whole, 8):
        h = ((h ^ mix(int.from_bytes(data[i:i + 8], "little"))) * MUL) & MASK
    if n & 7:
        h = ((h ^ int.from_bytes(data[whole:], "little")) * MUL) & MASK
    return shift_mix((shift_mix(h) * MUL) & MASK)


def names(count):
    start = SEED ^ ((16 * MUL) & MASK)
    goal = (TARGET * INV) & MASK
    n = 0
    while count:
        v, first = n, ["n"] + ["0"] * 7
        for i in range(7, 0, -1):
            first[i] = DIGITS[v % 36]
            v //= 36
        n += 1
        head = "".join(first).encode()
        second = unmix((((start ^ mix(int.from_bytes(head, "little"))) * MUL) & MASK) ^ goal)
        tail = second.to_bytes(8, "little")
        if any(b == 0 or b >= 0x80 for b in tail):
            continue
        count -= 1
        yield head + tail


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 40000
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "cases", "mcp_request", "ping-same-hash-names")
    members = []
    shared = None
    for i, name in enumerate(names(count)):
        h = library_hash(name)
        assert shared is None or h == shared, "the names do not share one hash"
        shared = h
        members.append(json.dumps(name.decode("ascii")) + ":" + str(i % 10))
    body = '{"jsonrpc":"2.0","id":1,"method":"ping","params":{' + ",".join(members) + "}}"
    with open(out, "w", encoding="ascii") as f:
        f.write(body)
    print(f"{out}: {count} names sharing the hash {shared:#018x}, {len(body)} bytes")


if __name__ == "__main__":
    main()
