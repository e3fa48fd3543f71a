#!/usr/bin/env python3
"""Decodes a suspicious-object list file (count '=i', then 64-byte entries
'=Iii4xq20s17s3x') and compares it with the expected entries.

  brisel_decode.py FILE EXPECTED_JSON   exit 0 when they agree
  brisel_decode.py FILE                 print the entries as JSON
"""
import json
import struct
import sys

ENTRY = struct.Struct('=Iii4xq20s17s3x')
COUNT = struct.Struct('=i')


def decode(path):
    data = open(path, 'rb').read()
    (n,) = COUNT.unpack_from(data, 0)
    if n <= 0 or len(data) != COUNT.size + n * ENTRY.size:
        raise SystemExit('%s: count %d does not match %d bytes' % (path, n, len(data)))
    out = []
    for i in range(n):
        crc, src, act, exp, sha1, name = ENTRY.unpack_from(data, COUNT.size + i * ENTRY.size)
        raw = data[COUNT.size + i * ENTRY.size:COUNT.size + (i + 1) * ENTRY.size]
        if raw[12:16] != b'\0' * 4 or raw[61:64] != b'\0' * 3:
            raise SystemExit('%s: entry %d: reserved bytes not zero' % (path, i))
        if b'\0' not in name:
            raise SystemExit('%s: entry %d: rule name not terminated' % (path, i))
        cut = name.index(b'\0')
        if name[cut:] != b'\0' * (17 - cut):
            raise SystemExit('%s: entry %d: bytes after the rule name' % (path, i))
        out.append({'filter_crc': crc, 'source_type': src, 'detected_action': act, 'expire_time': exp,
                    'sha1': sha1.hex(), 'rule_name': name[:cut].decode('latin-1')})
    return out


def main():
    got = decode(sys.argv[1])
    if len(sys.argv) == 2:
        print(json.dumps(got, indent=1))
        return 0
    want = json.load(open(sys.argv[2]))
    if got != want:
        print('got  %s\nwant %s' % (json.dumps(got), json.dumps(want)))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
