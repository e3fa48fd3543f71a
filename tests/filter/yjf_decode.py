#!/usr/bin/env python3
"""Stand-alone decoder of compiled filter files (.yjf).

Written from the file format's own tables and nothing of the compiler: it
unscrambles the body, walks every block and mark, checks the header fields,
the padding, the marks' sequence and the SHA-1 digest, and prints what it
found as JSON on standard output. Any defect is a message on standard error
and exit status 1.

    yjf_decode.py FILE            decode and print
    yjf_decode.py --plain FILE    print the unscrambled image to stdout
    yjf_decode.py --set-mid VALUE FILE OUT
                                  write FILE with its mid mark replaced by
                                  VALUE (hexadecimal), the digest recomputed
"""
import hashlib
import json
import struct
import sys

MAGIC = 0xACFEEDAC
HEADER = 4344
MICRO = 16416
LOGRULE = 512
TAGBLOCK = 3152
PKTBLOCK = 144
# The scramble key table and start value shared by writer, reader and driver.
KEY = [0x5A17C3E9, 0x2F6B8D41, 0x93E0A75C, 0x0C4D19B6, 0xE85F3273,
       0x71A2C4D8, 0xB3097E15, 0x46DCF0A2, 0xD81E6B39]
KEY_START = 0x6E3B1FA7


class Defect(Exception):
    pass


def unscramble(data, start, end):
    out = bytearray(data)
    k, i = KEY_START, 0
    for p in range(start, end):
        k = (k + KEY[i]) & 0xFFFFFFFF
        b = (k & 0xFF) ^ out[p]
        out[p] = b
        k = (k + b) & 0xFFFFFFFF
        i = (i + 1) % 9
    return bytes(out)


class Walker:
    def __init__(self, plain):
        self.b = plain
        self.pos = 0
        self.seq = 1
        self.sha = hashlib.sha1()
        self.digest_on = True

    def take(self, n, what):
        if n < 0 or self.pos + n > len(self.b) - 4:
            raise Defect("%s runs past the end (at %d, %d bytes)" % (what, self.pos, n))
        d = self.b[self.pos:self.pos + n]
        if self.digest_on:
            self.sha.update(d)
        self.pos += n
        return d

    def pad(self, what):
        n = (-self.pos) % 8
        z = self.take(n, what + " padding")
        if any(z):
            raise Defect("non-zero padding after %s at %d" % (what, self.pos - n))

    def mark(self, what):
        m = self.take(8, what + " mark")
        magic, seq = struct.unpack(">II", m)
        if magic != MAGIC or seq != self.seq:
            raise Defect("bad mark after %s: %08x seq %d, expected %d" % (what, magic, seq, self.seq))
        self.seq += 1

    def block(self, size, count, what):
        d = self.take(size * count, what)
        self.pad(what)
        self.mark(what)
        return d


def words(d, fmt="I"):
    n = len(d) // struct.calcsize(">" + fmt)
    return list(struct.unpack(">%d%s" % (n, fmt), d))


SIDE = ["addr_first", "addr_count", "range_first", "range_count", "port_first", "port_count",
        "mac_first", "mac_count", "flags"]


def packet_filter(d):
    """A 144-byte packet filter record."""
    f = dict(zip(["type", "id", "protocol", "protocol2", "interfaces", "frametype", "z18", "schedule", "z24",
                  "context", "action", "priority", "z38"], struct.unpack_from(">IIHHiHHIIIIHH", d, 0)))
    f["src"] = dict(zip(SIDE, struct.unpack_from(">9I", d, 40)))
    f["dst"] = dict(zip(SIDE, struct.unpack_from(">9I", d, 76)))
    (f["luser_first"], f["luser_count"], f["ruser_first"], f["ruser_count"], f["icmp_type"], f["icmp_code"],
     flags, f["pdu_period"], z140) = struct.unpack_from(">4IHHIII", d, 112)
    f["tcp_flags"] = flags >> 16
    f["flags"] = flags & 0xFFFF
    if f["z18"] or f["z24"] or f["z38"] or z140:
        raise Defect("a reserved packet filter field is not 0")
    for k in ("z18", "z24", "z38"):
        del f[k]
    return f


def log_rule(d):
    """A 512-byte log rule with its 20 field entries."""
    rid, prio, memory, pdu, z12, flags = struct.unpack_from(">HHIIIQ", d, 0)
    n, z508 = struct.unpack_from(">II", d, 504)
    if z12 or z508:
        raise Defect("a reserved log rule field is not 0")
    entries = []
    for m in range(20):
        e = d[24 + 24 * m:48 + 24 * m]
        if any(e[0:3]) or any(e[4:8]) or any(e[16:24]):
            raise Defect("a reserved byte of log entry %d is not 0" % m)
        lo, hi = struct.unpack_from(">II", e, 8)
        ent = {"code": e[3], "lo": lo, "hi": hi}
        if e[3] == 1:
            ent.update(frametype=struct.unpack_from(">H", e, 12)[0], protocol=e[14], given=e[15])
        if e[3] in (9, 10):
            a, nr, na, rf = struct.unpack_from(">4H", e, 8)
            ent.update(addr_first=a, range_count=nr, addr_count=na, range_first=rf)
        entries.append(ent)
    return {"id": rid, "priority": prio, "memory": memory, "pdu": pdu, "flags": flags, "nentries": n,
            "entries": entries}


def ip_entry(d):
    word = struct.unpack_from(">I", d, 32)[0]
    if word & 0x7FFFFFFF:
        raise Defect("IP entry word has bits other than 31")
    v6 = bool(word >> 31)
    n = 16 if v6 else 4
    if not v6 and (any(d[4:16]) or any(d[20:32])):
        raise Defect("IPv4 entry with bytes past its first 4")
    return {"v6": v6, "a": d[0:n].hex(), "b": d[16:16 + n].hex()}


def scramble(plain, start, end):
    out = bytearray(plain)
    k, i = KEY_START, 0
    for p in range(start, end):
        b = plain[p]
        k = (k + KEY[i]) & 0xFFFFFFFF
        out[p] = (k & 0xFF) ^ b
        k = (k + b) & 0xFFFFFFFF
        i = (i + 1) % 9
    return bytes(out)


def decode(raw, where=None):
    if len(raw) < HEADER + 8 + 4:
        raise Defect("file too short")
    if struct.unpack(">I", raw[-4:])[0] != MAGIC:
        raise Defect("no final mark")
    plain = raw[:HEADER + 8] + unscramble(raw, HEADER + 8, len(raw) - 4)[HEADER + 8:len(raw) - 4] + raw[-4:]
    hdr = plain[:HEADER]
    (rev, z4, r1, r2, r3, r4, z24) = struct.unpack_from(">7I", hdr, 0)
    digest = hdr[28:48]
    mini, nslots = struct.unpack_from(">II", hdr, 48)
    settings = list(struct.unpack_from(">1024I", hdr, 56))
    nmicro = struct.unpack_from(">I", hdr, 4152)[0]
    ifmap = list(struct.unpack_from(">32I", hdr, 4156))
    z4284, p_in, p_out, p_log, nlog, z4316, p_pkt, p_tag, z4336 = struct.unpack_from(">IQQQIIQQQ", hdr, 4284)
    if (rev, (r1, r2, r3, r4)) != (5059, (12, 6, 0, 5211)):
        raise Defect("revision %d release %d.%d.%d.%d" % (rev, r1, r2, r3, r4))
    if z4 or z24 or mini or z4284 or z4316 or z4336 or ifmap[0]:
        raise Defect("a reserved header field is not 0")
    if (p_in, p_out, p_log, p_pkt, p_tag) != (0, 0, 0, 0, 0):
        raise Defect("a header pointer is not 0")
    if nslots != 1024 or nmicro < 1 or nmicro > 32:
        raise Defect("slot count %d, micro tables %d" % (nslots, nmicro))
    if any(settings[166:]):
        raise Defect("setting slots above 165 are not 0")

    w = Walker(plain)
    w.take(HEADER, "header")
    # The digest is computed with its own field zero.
    w.sha = hashlib.sha1(hdr[:28] + b"\0" * 20 + hdr[48:])
    w.pad("header")
    w.mark("header")
    out = {"header": {"settings": settings, "nmicro": nmicro, "ifmap": ifmap, "nlogrules": nlog}}
    micro_in = w.block(MICRO, nmicro, "inbound micro tables")
    micro_out = w.block(MICRO, nmicro, "outbound micro tables")
    logs = w.block(LOGRULE, nlog, "log rules")
    w.digest_on = False
    undigested = w.pos
    tag = w.block(TAGBLOCK, 1, "tag block")
    pkt = w.block(PKTBLOCK, 1, "packet block")
    w.digest_on = True
    if where is not None:
        where["plain"], where["undigested"] = plain, (undigested, w.pos)
    def bits(d, nbits):
        w = words(d)
        return [i for i in range(nbits) if (w[i // 32] >> (i % 32)) & 1]

    def micro(d):
        return {"proto": bits(d[0:32], 256), "tcp": bits(d[32:8224], 65536), "udp": bits(d[8224:16416], 65536)}

    out["micro_in"] = [micro(micro_in[i * MICRO:(i + 1) * MICRO]) for i in range(nmicro)]
    out["micro_out"] = [micro(micro_out[i * MICRO:(i + 1) * MICRO]) for i in range(nmicro)]
    out["logrules"] = [log_rule(logs[i * LOGRULE:(i + 1) * LOGRULE]) for i in range(nlog)]

    def tw(off):
        return struct.unpack_from(">I", tag, off)[0]

    if tw(0) != MAGIC:
        raise Defect("tag block does not start with the mark value")
    ntags = tw(4)
    if ntags > 16:
        raise Defect("tag count %d" % ntags)
    sets = []
    for t in range(16):
        f = struct.unpack_from(">QQQII QII QQQQ 8I", tag, 8 + 112 * t)
        sets.append({"branch_count": f[3], "total_states": f[6], "counter_total": f[12],
                     "rule_entries": f[13], "extra_rules": f[14], "counter_base": f[15],
                     "compressed_states": f[16], "firstoneway": f[17], "firstmatching": f[18],
                     "full_states": f[19]})
    napp, nglob, nct = tw(1800), tw(1832), tw(1848)
    ndyn, nflt = tw(2896), tw(2912)
    spool_len = struct.unpack_from(">i", tag, 2936)[0]
    logbands = list(struct.unpack_from(">9I", tag, 2940))
    npairs = struct.unpack_from(">h", tag, 2976)[0]
    uri_len, nev, nevr, ntc, nops = tw(2992), tw(3016), tw(3032), tw(3048), tw(3064)
    nbs, nbp, nhp, nctx = tw(3080), tw(3096), tw(3112), tw(3116)
    flags = struct.unpack_from(">Q", tag, 3144)[0]
    pk = struct.unpack(">" + "QII" * 9, pkt)
    pcount = [pk[3 * i + 1] for i in range(9)]
    (n_if, n_pf, n_sched, n_mac, n_pstr, n_user, n_port, n_rng, n_addr) = pcount

    t = {"ntags": ntags, "napptypes": napp, "sets": sets, "logbands": logbands, "flags": flags,
         "apptype_index": words(tag[1864:2888])}
    t["apptype_first"] = words(w.block(4, napp, "type first filters"))
    t["apptype_nfilters"] = words(w.block(4, napp, "type filter counts"))
    t["apptype_nvars"] = words(w.block(4, napp, "type variable counts"))
    t["global_init"] = words(w.block(4, nglob, "global variables"))
    ct = w.block(36, nct, "connection types")
    t["contypes"] = [list(struct.unpack_from(">4I2HI2H2I", ct, 36 * i)) for i in range(nct)]
    t["dynports"] = words(w.block(4, ndyn, "dynamic ports"))
    p = {}
    ifc = w.block(56, n_if, "interface configurations")
    p["ifcfgs"] = [words(ifc[56 * i:56 * (i + 1)]) for i in range(n_if)]
    pf = w.block(144, n_pf, "packet filters")
    p["pfilters"] = [packet_filter(pf[144 * i:144 * (i + 1)]) for i in range(n_pf)]
    sc = w.block(24, n_sched, "schedules")
    p["schedules"] = [sc[24 * i:24 * i + 21].hex() for i in range(n_sched)]
    if any(any(sc[24 * i + 21:24 * i + 24]) for i in range(n_sched)):
        raise Defect("schedule padding is not 0")
    mc = w.block(10, n_mac, "MAC entries")
    p["macs"] = []
    for i in range(n_mac):
        ln = struct.unpack_from(">H", mc, 10 * i)[0]
        if ln > 7 or any(mc[10 * i + 2 + ln:10 * i + 10]):
            raise Defect("MAC entry %d: length %d or bytes past it" % (i, ln))
        p["macs"].append(mc[10 * i + 2:10 * i + 2 + ln].hex())
    pe = w.block(4, n_port, "port entries")
    p["ports"] = [list(struct.unpack_from(">2H", pe, 4 * i)) for i in range(n_port)]
    rg = w.block(36, n_rng, "IP ranges")
    p["ipranges"] = [ip_entry(rg[36 * i:36 * (i + 1)]) for i in range(n_rng)]
    ad = w.block(36, n_addr, "IP addresses")
    p["ipaddrs"] = [ip_entry(ad[36 * i:36 * (i + 1)]) for i in range(n_addr)]
    cx = w.block(40, nctx, "contexts")
    t["contexts"] = [list(struct.unpack_from(">10i", cx, 40 * i)) for i in range(nctx)]
    for name in ("bitmap1", "bitmap2"):
        bm = w.block(32, 256, name)
        rows = {}
        for r in range(256):
            q = list(struct.unpack_from(">4Q", bm, 32 * r))
            if any(q):
                rows[str(r)] = q
        t[name] = rows
    mid = w.take(4, "mid mark")
    if struct.unpack(">I", mid)[0] != MAGIC:
        raise Defect("no mid mark at %d" % (w.pos - 4))
    out["mini_size"] = w.pos
    if where is not None:
        where["mid"] = w.pos - 4
    p["strpool"] = w.take(n_pstr, "packet strings").hex()
    w.pad("packet strings")
    us = w.block(16, n_user, "user entries")
    pool_bytes = bytes.fromhex(p["strpool"])
    p["users"] = []
    for i in range(n_user):
        no, nl, so, sl = struct.unpack_from(">4I", us, 16 * i)
        if no + nl > len(pool_bytes) or so + sl > len(pool_bytes):
            raise Defect("user entry %d points past the packet strings" % i)
        p["users"].append({"name": pool_bytes[no:no + nl].decode("latin-1"), "sid": pool_bytes[so:so + sl].hex()})
    if spool_len < 0 or npairs < 0:
        raise Defect("negative pool or pair count")
    pool = w.take(spool_len, "string pool")
    if spool_len and pool[0] != 0x1C:
        raise Defect("string pool does not start with 0x1c")
    t["strpool"] = pool.hex()
    w.pad("string pool")
    t["pairs"] = words(w.take(8 * npairs, "word pairs"))
    t["urioptions"] = w.take(uri_len, "URI options").hex()
    w.pad("URI options")
    t["event_first"] = words(w.block(4, nev, "event index"))
    er = w.block(32, nevr, "event rules")
    t["eventrules"] = [er[32 * i:32 * (i + 1)].hex() for i in range(nevr)]
    ops = w.block(12, nops, "ops")
    t["ops"] = [list(struct.unpack_from(">HHii", ops, 12 * i)) for i in range(nops)]
    tc = w.block(8, ntc, "type code")
    t["typecode"] = [list(struct.unpack_from(">Ii", tc, 8 * i)) for i in range(ntc)]
    t["nbytesets"] = len(w.block(256, nbs, "byte sets")) // 256
    bp = w.block(1052, nbp, "expressions")
    t["bpregs"] = [words(bp[1052 * i:1052 * (i + 1)]) for i in range(nbp)]
    hp = w.block(1036, nhp, "search tables")
    t["hptabs"] = [list(struct.unpack_from(">259i", hp, 1036 * i)) for i in range(nhp)]
    fl = w.block(104, nflt, "payload filters")
    t["filters"] = [fl[104 * i:104 * (i + 1)].hex() for i in range(nflt)]
    for k in range(ntags):
        s = sets[k]
        if s["total_states"] == 0:
            continue
        nrules = s["rule_entries"] + s["extra_rules"] + 1
        full = words(w.take(1024 * s["full_states"], "full table"), "i")
        s["full_table"] = [full[256 * r:256 * (r + 1)] for r in range(s["full_states"])]
        s["sparse_index"] = words(w.take(4 * s["compressed_states"], "sparse index"), "i")
        s["branch_table"] = words(w.take(4 * s["branch_count"], "branch table"), "i")
        s["fail_table"] = words(w.take(4 * s["total_states"], "fail table"), "i")
        s["first_rule"] = words(w.take(4 * s["total_states"], "first rule"), "i")
        rl = w.take(32 * nrules, "rules")
        s["rules"] = [rl[32 * i:32 * (i + 1)].hex() for i in range(nrules)]
        rs = w.take(16 * nrules, "rule state")
        if any(rs):
            raise Defect("rule state of tag %d is not zero" % k)
        s["counter_map"] = words(w.take(4 * (s["counter_total"] + 1), "counter map"), "i")
    if w.pos != len(plain) - 4:
        raise Defect("%d bytes before the final mark are not accounted for" % (len(plain) - 4 - w.pos))
    if w.sha.digest() != digest:
        raise Defect("digest mismatch")
    out["digest"] = digest.hex()
    out["tag"] = t
    out["pkt"] = p
    return out


def set_mid(raw, value):
    """The file with another mid mark and a digest that covers it."""
    where = {}
    decode(raw, where)
    b = bytearray(where["plain"])
    struct.pack_into(">I", b, where["mid"], value)
    a, e = where["undigested"]
    sha = hashlib.sha1(bytes(b[:28]) + b"\0" * 20 + bytes(b[48:a]) + bytes(b[e:len(b) - 4]))
    b[28:48] = sha.digest()
    return scramble(bytes(b), HEADER + 8, len(b) - 4)


def main(argv):
    if len(argv) == 5 and argv[1] == "--set-mid":
        with open(argv[3], "rb") as f:
            raw = f.read()
        with open(argv[4], "wb") as f:
            f.write(set_mid(raw, int(argv[2], 16)))
        return 0
    plain_mode = len(argv) > 1 and argv[1] == "--plain"
    path = argv[2] if plain_mode else (argv[1] if len(argv) > 1 else None)
    if not path:
        sys.stderr.write(__doc__)
        return 2
    with open(path, "rb") as f:
        raw = f.read()
    if plain_mode:
        sys.stdout.buffer.write(raw[:HEADER + 8] + unscramble(raw, HEADER + 8, len(raw) - 4)[HEADER + 8:len(raw) - 4]
                                + raw[-4:])
        return 0
    try:
        out = decode(raw)
    except (Defect, struct.error) as e:
        sys.stderr.write("yjf_decode: %s\n" % e)
        return 1
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
