#!/usr/bin/env python3
"""A listener of the two event sockets written from the header table alone.

usage: evt_listener.py <dir> <out> [--full] [--close-after N]

Binds <dir>/event_socket_am and <dir>/event_socket_ac; for each event it
appends one JSON line to <out>/events.jsonl (socket, version, seq, type,
vm as hex, length, flags, and the bytes the connection carried for it) and
keeps the body as <out>/<socket>-<seq>.body. <out>/ready appears once both
sockets listen. --full leaves the am socket's backlog full (one connection
never accepted, backlog 0). --close-after N closes each connection after N
events. Header: '=III48sII' (68 bytes), host order."""
import json
import os
import select
import socket
import struct
import sys

HDR = struct.Struct('=III48sII')
assert HDR.size == 68


def main():
    d, out = sys.argv[1], sys.argv[2]
    full = '--full' in sys.argv
    close_after = 0
    if '--close-after' in sys.argv:
        close_after = int(sys.argv[sys.argv.index('--close-after') + 1])
    listeners = {}
    keep = []
    for name in ('am', 'ac'):
        path = os.path.join(d, 'event_socket_' + name)
        if os.path.exists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        if full and name == 'am':
            s.listen(0)
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            filler.connect(path)
            keep += [s, filler]
        else:
            s.listen(16)
            listeners[s] = name
    log = open(os.path.join(out, 'events.jsonl'), 'a')
    open(os.path.join(out, 'ready'), 'w').close()
    conns = {}
    while True:
        r, _, _ = select.select(list(listeners) + list(conns), [], [], 1.0)
        for s in r:
            if s in listeners:
                c, _ = s.accept()
                conns[c] = [listeners[s], b'', 0]
                continue
            data = s.recv(65536)
            st = conns[s]
            if not data:
                if st[1]:
                    log.write(json.dumps({'socket': st[0], 'cut': len(st[1])}) + '\n')
                    log.flush()
                s.close()
                del conns[s]
                continue
            st[1] += data
            while len(st[1]) >= HDR.size:
                version, seq, typ, vm, length, flags = HDR.unpack_from(st[1])
                if len(st[1]) < HDR.size + length:
                    break
                body = st[1][HDR.size:HDR.size + length]
                st[1] = st[1][HDR.size + length:]
                with open(os.path.join(out, '%s-%d.body' % (st[0], seq)), 'wb') as f:
                    f.write(body)
                log.write(json.dumps({'socket': st[0], 'version': version, 'seq': seq, 'type': typ,
                                      'vm': vm.hex(), 'length': length, 'flags': flags,
                                      'bytes': HDR.size + length}) + '\n')
                log.flush()
                st[2] += 1
            if close_after and st[2] >= close_after and s in conns:
                s.close()
                del conns[s]


if __name__ == '__main__':
    main()
