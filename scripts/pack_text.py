#!/usr/bin/env python3
"""Packs a prompt text the way the recording runners store it: the Base64
text of a zlib stream of its UTF-8 bytes, printed as C++ string-literal lines
ready to paste. With --unpack, prints the text of such a Base64 string (read
from the argument or standard input) so that it can be edited.

    python3 scripts/pack_text.py prompt.txt
    python3 scripts/pack_text.py --unpack 'eNp...' > prompt.txt
"""
import base64
import sys
import zlib


def pack(text: bytes) -> str:
    return base64.b64encode(zlib.compress(text, 9)).decode("ascii")


def main() -> int:
    args = sys.argv[1:]
    if args and args[0] == "--unpack":
        packed = args[1] if len(args) > 1 else sys.stdin.read()
        packed = "".join(packed.replace('"', "").split())
        sys.stdout.buffer.write(zlib.decompress(base64.b64decode(packed, validate=True)))
        return 0
    data = open(args[0], "rb").read() if args else sys.stdin.buffer.read()
    b64 = pack(data)
    for i in range(0, len(b64), 96):
        print('    "' + b64[i:i + 96] + '"')
    return 0


if __name__ == "__main__":
    sys.exit(main())
