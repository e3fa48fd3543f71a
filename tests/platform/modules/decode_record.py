#!/usr/bin/env python3
"""Decodes the events a stand-in recorded ("receive 0x<module> 0x<event>
src=0x<src> vm=<vm> size=<n> data=<hex>[ text=<hex>]") with the layouts of
the records the command handler sends, and prints one line per event:

  0x232001  scan start      vm=<vm> profile=<n> scan_type=<n>
  0x232002  scan stop       vm=<vm> scan_type=<n>
  0x232005  workers         n=<n>
  0xffffc06 stop vm         vm=<vm>
  0x54b001  recommendation  vm=<vm> timeout=<n> request=<text>
  others                    0x<event> src=0x<src> size=<n>

Integers are in the machine's byte order, as the records are.
"""
import struct
import sys


def text(b):
    return b.split(b"\0", 1)[0].decode()


def decode(event, src, data, extra):
    if event == 0x232001:
        assert len(data) == 64, len(data)
        vm, profile, kind, tail = struct.unpack("=48sII8s", data)
        assert tail == b"\0" * 8, tail
        return "scan-start vm=%s profile=%d scan_type=%d" % (text(vm), profile, kind)
    if event == 0x232002:
        assert len(data) == 52, len(data)
        vm, kind = struct.unpack("=48sI", data)
        return "scan-stop vm=%s scan_type=%d" % (text(vm), kind)
    if event == 0x232005:
        (n,) = struct.unpack("=I", data)
        return "workers n=%d" % n
    if event == 0xFFFFC06:
        assert data.endswith(b"\0"), data
        return "stop-vm vm=%s" % text(data)
    if event == 0x54B001:
        assert len(data) == 64, len(data)
        vm, timeout, pad, pointer = struct.unpack("=48sI4sQ", data)
        assert pad == b"\0" * 4 and pointer != 0
        return "recommendation vm=%s timeout=%d request=%s" % (text(vm), timeout, extra["text"].decode())
    return "0x%x src=0x%x size=%d" % (event, src, len(data))


def main(path):
    for line in open(path):
        words = line.split()
        if not words or words[0] != "receive" or len(words) < 4 or not words[3].startswith("src="):
            continue
        fields = dict(w.split("=", 1) for w in words[3:])
        data = b"" if fields["data"] == "-" else bytes.fromhex(fields["data"])
        assert int(fields["size"]) == len(data), line
        extra = {k: bytes.fromhex(v) for k, v in fields.items() if k == "text" and v != "-"}
        print(decode(int(words[2], 16), int(fields["src"], 16), data, extra))


if __name__ == "__main__":
    main(sys.argv[1])
