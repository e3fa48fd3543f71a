/*
 * Parses the text forms of addresses, ports, MAC addresses and weekly schedules. The list parsers
 * split the text at commas, append an entry to the shared arrays of the parse state for each item
 * they accept, and return where the new run starts and its length. The address parsers below them
 * return the text after what they read, or null once an error has been reported, so the caller
 * decides which separator may follow. parseEmbeddedIpList brings the different ways of giving a
 * side's addresses to this same path.
 */
#include "pktlist.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pinfo.h"

namespace {

uint32_t num(const char *v) { return uint32_t(strtoul(v ? v : "", nullptr, 0)); }

const char *parseIpv4(zdx_pinfo *pi, const char *p, uint8_t addr[16], uint8_t mask[16]) {
  if (!p) {
    errf(pi, "invalid argument - null pointer");
    return nullptr;
  }
  bool wild_rest = false;
  for (int f = 0; f < 4; f++) {
    if (wild_rest || *p == '*') {
      addr[f] = 0;
      mask[f] = 0;
      if (!wild_rest) p++;
      // A "*" that does not stand between dots stands for the rest.
      if (f < 3 && *p != '.') wild_rest = true;
    } else {
      unsigned long v;
      const char *e = zdx_list_number(p, &v);
      if (!e || v > 255) {
        errf(pi, "invalid ip - field out of range 1-255");
        return nullptr;
      }
      addr[f] = uint8_t(v);
      mask[f] = 255;
      p = e;
    }
    if (f < 3 && !wild_rest) {
      // A "*" may follow a number directly and is left in place for the next round to read.
      if (*p != '.' && *p != '*') {
        errf(pi, "invalid ip field seperator");
        return nullptr;
      }
      if (*p == '.') p++;
    }
  }
  return p;
}

// Up to eight groups of up to 4 hex digits, one "::", a dotted IPv4
// address as the last 4 bytes; ends at "/", "-" or the end.
const char *parseIpv6(zdx_pinfo *pi, const char *p, uint8_t addr[16], uint8_t mask[16]) {
  if (p[0] == ':' && p[1] != ':') {
    errf(pi, "invalid start sequence\n");
    return nullptr;
  }
  // Groups are packed here without the gap, and gap remembers the byte position of "::", or -1 if
  // there is none. The final place of the later groups is known only when all of them have been
  // read.
  uint8_t bytes[16] = {0};
  int n = 0, gap = -1;
  if (p[0] == ':' && p[1] == ':') {
    gap = 0;
    p += 2;
  }
  while (*p && *p != '/' && *p != '-') {
    // A dotted IPv4 tail.
    const char *q = p;
    while (isxdigit((unsigned char)*q)) q++;
    if (*q == '.') {
      // The tail takes 4 bytes, so at most 12 may be filled already.
      if (n > 12) {
        errf(pi, "IPv6 address len error");
        return nullptr;
      }
      uint8_t a4[16], m4[16];
      const char *e = parseIpv4(pi, p, a4, m4);
      if (!e) return nullptr;
      std::memcpy(bytes + n, a4, 4);
      n += 4;
      p = e;
      break;
    }
    if (q == p || q - p > 4) {
      errf(pi, q == p ? "IPv6 addr error" : "IPv6 input buffer error");
      return nullptr;
    }
    if (n >= 16) {
      errf(pi, "IPv6 address len error");
      return nullptr;
    }
    unsigned long v = strtoul(std::string(p, size_t(q - p)).c_str(), nullptr, 16);
    bytes[n++] = uint8_t(v >> 8);
    bytes[n++] = uint8_t(v);
    p = q;
    if (*p == ':') {
      if (p[1] == ':') {
        if (gap >= 0) {
          errf(pi, "IPv6 addr error");
          return nullptr;
        }
        gap = n;
        p += 2;
      } else {
        p++;
        if (!isxdigit((unsigned char)*p)) {  // a trailing ":"
          errf(pi, "IPv6 addr error");
          return nullptr;
        }
      }
    } else if (*p && *p != '/' && *p != '-') {
      errf(pi, "IPv6 addr error");
      return nullptr;
    }
  }
  if (gap < 0 && n != 16) {
    errf(pi, "IPv6 address len error");
    return nullptr;
  }
  // A "::" has to stand for at least one group of 2 bytes, which leaves at most 14 bytes of
  // written groups.
  if (gap >= 0 && n > 14) {
    errf(pi, "IPv6 address len error");
    return nullptr;
  }
  std::memset(addr, 0, 16);
  if (gap < 0) {
    std::memcpy(addr, bytes, 16);
  } else {
    std::memcpy(addr, bytes, size_t(gap));
    // For "fe80::1" the packed bytes are fe 80 00 01 with gap 2 and n 4: two bytes go to the
    // front, two to offset 14, and the middle stays zero.
    std::memcpy(addr + 16 - (n - gap), bytes + gap, size_t(n - gap));
  }
  std::memset(mask, 0xff, 16);
  return p;
}

// The first n bits set.
void prefix_mask(uint8_t *mask, int bytes, unsigned n) {
  std::memset(mask, 0, size_t(bytes));
  for (unsigned b = 0; b < n && b < unsigned(bytes) * 8; b++) mask[b / 8] |= uint8_t(0x80 >> (b % 8));
}

}  // namespace

// Comma-separated items of a list text.
std::vector<std::string> zdx_list_items(const char *text) {
  // Empty items are kept: "a,,b" gives three items, and null or empty text gives one empty item.
  // The list parsers then report these as errors instead of passing over them.
  std::vector<std::string> out;
  std::string s = text ? text : "";
  size_t a = 0;
  for (;;) {
    size_t b = s.find(',', a);
    out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) break;
    a = b + 1;
  }
  return out;
}

// A decimal or base-0 number that must be all of [p, end of digits);
// returns the text after it, null when there is no number.
const char *zdx_list_number(const char *p, unsigned long *v, int base) {
  // The first character is tested because strtoul itself would accept leading spaces and a sign,
  // turning "-5" into a huge number.
  if (!p || !(isxdigit((unsigned char)*p) || (base == 0 && isdigit((unsigned char)*p)))) return nullptr;
  // strtoul does not clear errno on success, so an old ERANGE would be taken for an overflow. A
  // real overflow yields the largest value, which the callers' range checks catch.
  errno = 0;
  char *end = nullptr;
  *v = strtoul(p, &end, base);
  if (end == p) return nullptr;
  if (errno == ERANGE) *v = ~0ul;
  return end;
}

const char *parseIp(zdx_pinfo *pi, const char *text, uint8_t addr[16], uint8_t mask[16], bool *v6) {
  // Cleared first because an IPv4 result fills only 4 of the 16 bytes, and the callers copy all of
  // them into the record.
  std::memset(addr, 0, 16);
  std::memset(mask, 0, 16);
  if (!text) {
    errf(pi, "invalid argument - null pointer");
    return nullptr;
  }
  // Only the address itself decides the family.
  const char *end = text + strcspn(text, "/-");
  *v6 = std::find(text, end, ':') != end;
  return *v6 ? parseIpv6(pi, text, addr, mask) : parseIpv4(pi, text, addr, mask);
}

// An item with "-" becomes a range and any other an address with a mask. Most bad items are
// reported and skipped while the rest of the list is kept; unexpected text straight after an
// address discards the list's entries.
void parseIpv4List(zdx_pinfo *pi, const char *text, zdx_iplist *out) {
  const size_t a0 = pi->ipaddrs.size(), r0 = pi->ipranges.size();
  out->addr_first = uint32_t(a0);
  out->range_first = uint32_t(r0);
  out->addr_count = out->range_count = 0;
  for (const std::string &item : zdx_list_items(text)) {
    uint8_t addr[16], mask[16];
    bool v6;
    const char *p = parseIp(pi, item.c_str(), addr, mask, &v6);
    if (!p) continue;
    if (*p == '-') {
      uint8_t hi[16], hmask[16];
      bool hv6;
      const char *q = parseIp(pi, p + 1, hi, hmask, &hv6);
      if (!q) continue;
      if (hv6 != v6) {
        errf(pi, "invalid ip range, mixed address families");
        continue;
      }
      if (*q) {
        errf(pi, "invalid ip format, cidr/mask expected");
        continue;
      }
      zdx_iprange &r = grow(pi->ipranges);
      // A range keeps just its two ends; the masks that parseIp produced for them are not used.
      std::memcpy(r.lo, addr, 16);
      std::memcpy(r.hi, hi, 16);
      r.word = v6 ? ZDX_IP_V6 : 0;
      continue;
    }
    if (*p == '/') {
      const char *m = p + 1;
      unsigned long n;
      // Base 10 is forced so that "/010" means 10 bits, not octal 8. A dotted mask stops this
      // number at its first dot, which is why that form is tested before e is.
      const char *e = zdx_list_number(m, &n, 10);
      if (!v6 && strchr(m, '.')) {
        uint8_t mm[16], unused[16];
        const char *me = parseIpv4(pi, m, mm, unused);
        if (!me) continue;
        if (*me) {
          errf(pi, "invalid ip format, cidr/mask expected");
          continue;
        }
        std::memcpy(mask, mm, 4);
      } else if (!e || *e) {
        errf(pi, "invalid ip format, cidr/mask expected");
        continue;
      } else {
        const unsigned limit = v6 ? 128 : 32;
        if (n > limit) {
          errf(pi, v6 ? "invalid cidr > 128" : "invalid cidr > 32");
          // A prefix that is too long is reported but still filed at the limit, so "/40" on an
          // IPv4 address acts as "/32".
          n = limit;
        }
        prefix_mask(mask, v6 ? 16 : 4, unsigned(n));
      }
    } else if (*p) {
      errf(pi, "invalid ip format, cidr/mask expected");
      // The list ends here and files nothing.
      pi->ipaddrs.resize(a0);
      pi->ipranges.resize(r0);
      return;
    }
    zdx_ipaddr &e = grow(pi->ipaddrs);
    std::memcpy(e.addr, addr, 16);
    std::memcpy(e.mask, mask, 16);
    e.word = v6 ? ZDX_IP_V6 : 0;
  }
  out->addr_count = uint32_t(pi->ipaddrs.size() - a0);
  out->range_count = uint32_t(pi->ipranges.size() - r0);
}

void parsePortList(zdx_pinfo *pi, const char *text, zdx_runlist *out) {
  out->first = uint32_t(pi->ports.size());
  for (const std::string &item : zdx_list_items(text)) {
    unsigned long lo = 0, hi = 0;
    const char *p = zdx_list_number(item.c_str(), &lo);
    bool ok = p != nullptr;
    if (ok && *p == '-') {
      p = zdx_list_number(p + 1, &hi);
      ok = p != nullptr;
    } else {
      // A single port is stored as a range of one: "443" gives lo and hi 443.
      hi = lo;
    }
    // The order matters, since p is null when ok is false.
    if (!ok || *p) {
      errf(pi, "invalid port/port range format");
      continue;
    }
    if (lo > 65535 || hi > 65535) {
      errf(pi, "port out of range 0-65535");
      continue;
    }
    zdx_portentry &e = grow(pi->ports);
    e.lo = uint16_t(lo);
    e.hi = uint16_t(hi);
  }
  out->count = uint32_t(pi->ports.size()) - out->first;
}

void parseMacList(zdx_pinfo *pi, const char *text, zdx_runlist *out) {
  out->first = uint32_t(pi->macs.size());
  for (const std::string &item : zdx_list_items(text)) {
    // The entry is added before its text is read, so a faulty item still leaves one in the run.
    // Its len counts the bytes read, and a shorter text such as "00:1a:2b" ends with len 3.
    zdx_macentry &e = grow(pi->macs);
    const char *p = item.c_str();
    for (;;) {
      if (e.len == 7) {
        errf(pi, "mac address too long");
        break;
      }
      unsigned long v = 0;
      const char *q = zdx_list_number(p, &v, 16);
      if (!q || v > 255) errf(pi, "invalid mac address");
      e.bytes[e.len++] = uint8_t(v);
      // Without a number p stays where it is, so the separator test below decides whether reading
      // goes on.
      p = q ? q : p;
      if (!*p) break;
      if (*p != ':') {
        errf(pi, "invalid mac seperator");
        break;
      }
      p++;
    }
  }
  out->count = uint32_t(pi->macs.size()) - out->first;
}

// Hour-of-week text: 168 "0"/"1"; false when every hour is the same.
bool schedattr(zdx_pinfo *pi, const char *v, uint8_t bits[21]) {
  size_t n = strlen(v);
  for (size_t h = 0; h < n && h < 168; h++) {
    if (v[h] != '0' && v[h] != '1') {
      errf(pi, "invalid bit in bitmap");
      return false;
    }
    // Hours fill each byte from its lowest bit: hour 10 sets bit 2 of bits[1]. Bits are only ever
    // added, so the caller must pass a zeroed array.
    if (v[h] == '1') bits[h / 8] = uint8_t(bits[h / 8] | (1u << (h % 8)));
  }
  if (n < 168) {
    errf(pi, "bitmap attribute too short");
    return false;
  }
  if (n > 168) errf(pi, "bitmap schedule too long");
  // Counts the leading run of each digit. A run of 168 or more means that all the hours used are
  // equal. All zeros is reported as well, while all ones simply returns false.
  size_t zeros = strspn(v, "0"), ones = strspn(v, "1");
  if (zeros >= 168) errf(pi, "schedule makes filter null");
  return zeros < 168 && ones < 168;
}

void parseEmbeddedIpList(zdx_pinfo *pi, zdx_pktside *side, const char *ipFrom, const char *ipTo, const char *ip,
                         const char *ipMask, const char *ipListId) {
  std::string textv;
  if (ip) {
    if (ipFrom || ipTo || ipListId) errf(pi, "multiple ip definitions");
    textv = std::string(ip) + "/" + (ipMask ? ipMask : isIPv6(ip) ? "128" : "255.255.255.255");
  } else if (ipFrom || ipTo) {
    if (ipListId || ipMask) errf(pi, "multiple ip definitions");
    if (ipFrom && ipTo) {
      textv = std::string(ipFrom) + "-" + ipTo;
    } else {
      errf(pi, "missing ipTo or ipFrom");
      // After the error, a single end is replaced by this address, so the side still gets one
      // entry.
      textv = "0.0.0.0";
    }
  }
  // The list id is tested first, so it wins over inline text when both were given and reported. If
  // no form was given, the side is left as it was.
  if (ipListId) {
    auto it = pi->iplists.find(num(ipListId));
    if (it == pi->iplists.end()) {
      errf(pi, "ip list id not previously defined");
    } else {
      side->addr_first = it->second.addr_first;
      side->addr_count = it->second.addr_count;
      side->range_first = it->second.range_first;
      side->range_count = it->second.range_count;
    }
  } else if (!textv.empty()) {
    zdx_iplist d;
    parseIpv4List(pi, textv.c_str(), &d);
    side->addr_first = d.addr_first;
    side->addr_count = d.addr_count;
    side->range_first = d.range_first;
    side->range_count = d.range_count;
  }
}
