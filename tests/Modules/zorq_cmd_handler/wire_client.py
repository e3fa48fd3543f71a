#!/usr/bin/env python3
"""A command client written from the request and response tables alone.

usage: wire_client.py <socket> <case>; exit 0 when the case holds, else 1
with the reason on standard error. Request '=IIi48sII' (68 bytes),
response '=IiI' (12 bytes)."""
import socket
import struct
import sys
import time

RQ = struct.Struct('=IIi48sII')
RSP = struct.Struct('=IiI')
assert RQ.size == 68 and RSP.size == 12


def fail(msg):
    sys.stderr.write(msg + '\n')
    sys.exit(1)


def conn(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    return s


def header(seq, code, body=b'', vm=b'0000-0000-0000', data_len=None, flags=0):
    return RQ.pack(1, seq, code, vm, len(body) if data_len is None else data_len, flags)


def recv_exact(s, n):
    out = b''
    while len(out) < n:
        k = s.recv(n - len(out))
        if not k:
            return None
        out += k
    return out


def request(s, seq, code, body=b'', vm=b'0000-0000-0000'):
    s.sendall(header(seq, code, body, vm) + body)
    raw = recv_exact(s, RSP.size)
    if raw is None:
        fail('no response to code %d' % code)
    rseq, rc, length = RSP.unpack(raw)
    if rseq != seq:
        fail('seq %d for %d' % (rseq, seq))
    data = recv_exact(s, length) if length else b''
    return rc, length, data


def closed_without_response(s):
    try:
        return s.recv(1) == b''
    except ConnectionResetError:
        return True


def main():
    path, case = sys.argv[1], sys.argv[2]
    if case == 'codes':
        s = conn(path)
        for i, code in enumerate([0, 21, 50, -1, -2**31]):
            rc, length, data = request(s, 100 + i, code)
            if (rc, length, data) != (-1, 0, b''):
                fail('code %d: rc %d length %d' % (code, rc, length))
        rc, length, data = request(s, 7, 10)
        if rc != 0 or length != len(data) or not data.startswith(b'<ZdvaStatus'):
            fail('readiness after bad codes: rc %d %r' % (rc, data))
        rc, _, data2 = request(s, 8, 10)
        if rc != 0 or data2 != data:
            fail('second request on the connection')
    elif case == 'pieces':
        s = conn(path)
        for b in header(5, 10):
            s.send(bytes([b]))
            time.sleep(0.002)
        raw = recv_exact(s, RSP.size)
        if raw is None or RSP.unpack(raw)[:2] != (5, 0):
            fail('header in pieces: %r' % raw)
    elif case == 'short_header':
        s = conn(path)
        s.sendall(header(1, 10)[:30])
        s.close()
        rc, _, _ = request(conn(path), 2, 10)
        if rc != 0:
            fail('next connection after a cut header')
    elif case == 'short_body':
        s = conn(path)
        s.sendall(header(1, 19, data_len=100) + b'x' * 50)
        s.shutdown(socket.SHUT_WR)
        if not closed_without_response(s):
            fail('a response to a cut body')
    elif case == 'huge':
        s = conn(path)
        s.sendall(header(1, 19, data_len=0xFFFFFFFF) + b'x' * 10)
        if not closed_without_response(s):
            fail('a response to a 4 GiB announcement')
    elif case == 'no_nul':
        s = conn(path)
        rc, _, data = request(s, 3, 10, vm=b'A' * 48)
        if rc != 0 or not data.startswith(b'<ZdvaStatus'):
            fail('vm_id without NUL: rc %d' % rc)
    elif case == 'stall':
        # Half a header, then nothing: another client is served meanwhile,
        # and the stalled one is closed once its request time is over.
        st = conn(path)
        st.sendall(header(1, 10)[:34])
        rc, _, _ = request(conn(path), 2, 10)
        if rc != 0:
            fail('served beside a stalled client')
        t0 = time.monotonic()
        if not closed_without_response(st):
            fail('a stalled client got an answer')
        if time.monotonic() - t0 > 15:
            fail('the stalled client stayed too long')
    elif case == 'idle':
        s = conn(path)
        if not closed_without_response(s):
            fail('idle connection not closed')
    elif case == 'vm_ids':
        s = conn(path)
        body = b'<AmSecurityConfig/>'
        for vm in [b'../x', b'', b'.', b'a/b', b'..']:
            rc, length, _ = request(s, 9, 2, body, vm=vm)
            if (rc, length) != (-1, 0):
                fail('vm %r: rc %d' % (vm, rc))
    elif case == 'bodies':
        s = conn(path)
        good = b'<AmGlobalConfig databaseKey="k"/>'
        for code, body in [(1, b''), (1, good[:20]), (1, b'<AmSecurityConfig/>'),
                           (2, b''), (2, b'<AmSecurityConfig'), (2, good)]:
            rc, length, _ = request(s, 4, code, body, vm=b'vm1')
            if (rc, length) != (-1, 0):
                fail('code %d body %r: rc %d' % (code, body, rc))
    else:
        fail('unknown case ' + case)


if __name__ == '__main__':
    main()
