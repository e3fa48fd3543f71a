/*
 * Bypass filters pass through here twice. Before the sort, zdx_bypass_rules appends built-in
 * filters to pi->pfilters and keeps their ports in the shared pi->ports. After the sort,
 * build_microtables walks the leading filters of priority 4 and action 4 and turns those it can
 * express into protocol and port bits in cfg->micro_in and cfg->micro_out. The sort has to come in
 * between, because the walk stops at the first filter of another kind.
 */
#include "microtab.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pinfo.h"

namespace {

// Callers add protocol, frame type and ports. Action 2 fails the action test in build_microtables,
// so a filter made here never becomes table bits and ends the walk there.
zdx_pktfilter builtin() {
  zdx_pktfilter f{};
  f.type = 1;
  f.interfaces = -1;
  f.action = 2;
  f.priority = 4;
  f.flags = ZDX_PF_TYPE1 | ZDX_PF_BUILTIN;
  return f;
}

// XOR flips the direction whichever way f points. The port indexes are copied unchanged, so both
// filters use the same pi->ports entries.
zdx_pktfilter mirror(const zdx_pktfilter &f) {
  zdx_pktfilter m = f;
  m.src = f.dst;
  m.dst = f.src;
  m.flags ^= ZDX_PF_INBOUND;
  return m;
}

void one_port(zdx_pinfo *pi, zdx_pktside &s, uint16_t port) {
  // An index, unlike a pointer, stays valid when pi->ports grows; it must be read before the
  // push_back.
  s.port_first = uint32_t(pi->ports.size());
  s.port_count = 1;
  pi->ports.push_back(zdx_portentry{port, port});
}

// The numbers of an agent or manager port text; false after an error.
bool port_numbers(zdx_pinfo *pi, const std::string &text, std::vector<uint16_t> *out) {
  size_t a = 0;
  bool ok = true;
  for (;;) {
    size_t b = text.find(',', a);
    std::string item = text.substr(a, b == std::string::npos ? std::string::npos : b - a);
    char *end = nullptr;
    errno = 0;
    // Base 0 also takes hex and octal: "80,0x1bb" yields 80 and 443. An empty item, as in
    // "80,,81", is an error. The loop goes on after an error, so the good items are still
    // delivered.
    unsigned long v = strtoul(item.c_str(), &end, 0);
    if (item.empty() || end == item.c_str() || *end || errno || v > 65535) {
      errf(pi, "error in zdm port list");
      ok = false;
    } else {
      out->push_back(uint16_t(v));
    }
    if (b == std::string::npos) break;
    a = b + 1;
  }
  return ok;
}

// Port 443 lands in word 13, bit 27, since 13 * 32 + 27 = 443.
void set_bit(uint32_t *bits, uint32_t n) { bits[n / 32] |= 1u << (n % 32); }

}  // namespace

void add_antiAgentOffLine_DHCPClient(zdx_pinfo *pi, uint16_t frametype, uint16_t client, uint16_t server) {
  // Level 1 lets zdx_bypass_rules add DNS alone; DHCP needs 2 or more.
  if (pi->force_allow_dhcp_dns < 2) return;
  zdx_pktfilter f = builtin();
  f.protocol = 17;
  f.frametype = frametype;
  f.flags |= ZDX_PF_ANY_FLAGS;
  one_port(pi, f.src, client);
  one_port(pi, f.dst, server);
  pi->pfilters.push_back(f);
  zdx_pktfilter m = f;
  m.src = f.dst;
  m.dst = f.src;
  m.flags |= ZDX_PF_INBOUND;
  pi->pfilters.push_back(m);
}

void zdx_bypass_rules(zdx_pinfo *pi) {
  // Agent ports.
  if (!pi->agent_test) {
    // Must be tested before anything is appended, since pfilters is not empty afterwards. Only
    // table 0, the one for all interfaces, is filled.
    if (pi->contypes.empty() && pi->pfilters.empty()) {
      // Nothing to filter: everything passes.
      zdx_microtable *in = pi->cfg->micro_in, *out = pi->cfg->micro_out;
      for (zdx_microtable *t : {in, out}) {
        std::memset(t->proto, 0xff, sizeof(t->proto));
        std::memset(t->tcp, 0xff, sizeof(t->tcp));
      }
    } else if (pi->agent_port.empty()) {
      errf(pi, "agent port not defined");
    } else {
      std::vector<uint16_t> ports;
      port_numbers(pi, pi->agent_port, &ports);
      for (uint16_t p : ports) {
        zdx_pktfilter f = builtin();
        f.protocol = 6;
        f.frametype = 0x0800;
        f.flags |= ZDX_PF_ANY_FLAGS | ZDX_PF_INBOUND;
        one_port(pi, f.dst, p);
        pi->pfilters.push_back(f);
        pi->pfilters.push_back(mirror(f));
      }
    }
  }
  // Manager ports.
  if (!pi->manager_test && !pi->manager_port.empty()) {
    std::vector<uint16_t> ports;
    port_numbers(pi, pi->manager_port, &ports);
    for (uint16_t p : ports) {
      zdx_pktfilter f = builtin();
      f.protocol = 6;
      f.frametype = 0x0800;
      f.flags |= ZDX_PF_ANY_FLAGS;
      one_port(pi, f.dst, p);
      pi->pfilters.push_back(f);
      zdx_pktfilter m = mirror(f);
      // Replies only: packets without SYN.
      m.flags &= ~ZDX_PF_ANY_FLAGS;
      // The upper 16 bits are replaced as a whole; the value 2 is SYN in the TCP flags.
      // ZDX_PF_TCP_NOT is added after the mask so that the mask cannot drop it.
      m.flags = (m.flags & 0xffffu) | (2u << 16) | ZDX_PF_TCP_NOT;
      pi->pfilters.push_back(m);
    }
  }
  // ARP, both directions.
  zdx_pktfilter arp = builtin();
  arp.frametype = 0x0806;
  arp.flags |= ZDX_PF_ANY_FLAGS;
  pi->pfilters.push_back(arp);
  arp.flags |= ZDX_PF_INBOUND;
  pi->pfilters.push_back(arp);
  // DNS; replies only with the DNS reply mark.
  if (pi->force_allow_dhcp_dns) {
    zdx_pktfilter f = builtin();
    f.protocol = 17;
    f.frametype = 0x0800;
    f.flags |= ZDX_PF_ANY_FLAGS;
    one_port(pi, f.dst, 53);
    pi->pfilters.push_back(f);
    if (pi->dns_bypass) pi->pfilters.push_back(mirror(f));
  }
  add_antiAgentOffLine_DHCPClient(pi, 0x0800, 68, 67);
  add_antiAgentOffLine_DHCPClient(pi, 0x86DD, 546, 547);
  // ICMP fragmentation needed.
  if (pi->force_allow_icmp_t3c4) {
    zdx_pktfilter f = builtin();
    f.protocol = 1;
    f.frametype = 0x0800;
    f.icmp_type = 3;
    f.icmp_code = 4;
    f.flags |= ZDX_PF_INBOUND;
    pi->pfilters.push_back(f);
  }
}

int build_microtables(zdx_pinfo *pi) {
  zdx_config *cfg = pi->cfg;
  for (const zdx_pktfilter &f : pi->pfilters) {
    if (f.priority != 4 || f.action != 4) break;
    const bool inbound = f.flags & ZDX_PF_INBOUND;
    const zdx_pktside &local = inbound ? f.dst : f.src;
    const zdx_pktside &remote = inbound ? f.src : f.dst;
    // The tables hold direction, interface, protocol and local port. A filter that also limits
    // addresses, MACs, remote ports or schedule would pass too much as plain bits, so it is
    // skipped. The walk goes on, as later filters in the run have the same priority and action.
    bool taken = f.frametype == 0x0800 && f.schedule == 0 && (f.flags & 0xFFFF9800u) == 0 &&
                 !(local.flags & ZDX_SIDE_PORT_NOT) && remote.port_count == 0;
    for (const zdx_pktside *s : {&f.src, &f.dst})
      taken = taken && !s->addr_count && !s->range_count && !s->mac_count &&
              !(s->flags & (ZDX_SIDE_IP_NOT | ZDX_SIDE_MAC_NOT));
    if (!taken) continue;
    zdx_microtable *tables = inbound ? cfg->micro_in : cfg->micro_out;
    std::vector<zdx_microtable *> sel;
    if (f.interfaces == -1) {
      sel.push_back(&tables[0]);
    } else {
      for (int k = 1; k < 32; k++) {
        if (!(uint32_t(f.interfaces) & (1u << k))) continue;
        // 0 means no table yet, as table 0 serves all interfaces; nmicro must therefore be at
        // least 1 on entry. One index serves both directions.
        if (!cfg->ifmap[k]) {
          if (cfg->nmicro >= ZDX_MAX_MICRO) continue;  // never reached: 31 interfaces, 32 tables
          cfg->ifmap[k] = cfg->nmicro++;
        }
        sel.push_back(&tables[cfg->ifmap[k]]);
      }
    }
    if (local.port_count) {
      if (f.protocol != 6 && f.protocol != 17) continue;
      fprintf(stderr, "note: bypass rule %d will be handled by micro packet filter as port bypass\n", int(f.id));
      auto bitmap = [](zdx_microtable *t, uint16_t proto) -> uint32_t * {
        return proto == 6 ? t->tcp : proto == 17 ? t->udp : nullptr;
      };
      for (zdx_microtable *t : sel) {
        uint32_t *first = bitmap(t, f.protocol), *second = nullptr;
        if (f.interfaces == -1) {
          // The second protocol's bitmap, else the first one again.
          second = bitmap(t, f.protocol2);
          if (!second) second = first;
        } else {
          first = (f.protocol == 6 || f.protocol2 == 6) ? t->tcp : t->udp;
        }
        for (uint32_t k = 0; k < local.port_count; k++) {
          const zdx_portentry &e = pi->ports[local.port_first + k];
          // Counted in 32 bits: a range that ends at 65535 ends.
          for (uint32_t p = e.lo; p <= e.hi; p++) {
            set_bit(first, p);
            if (second) set_bit(second, p);
          }
        }
      }
    } else if (f.protocol) {
      fprintf(stderr, "bypass rule %d will be handled by micro packet filter as ip bypass\n", int(f.id));
      for (zdx_microtable *t : sel) {
        set_bit(t->proto, f.protocol);
        set_bit(t->proto, f.protocol2);
      }
    }
  }
  if (cfg->nmicro > 1) {
    for (zdx_microtable *tables : {cfg->micro_in, cfg->micro_out}) {
      // Each interface table also takes the bits of table 0, so that it is complete by itself.
      // This waits for the end of the walk, because a filter for all interfaces may follow the one
      // that allotted the table.
      const uint32_t *z = reinterpret_cast<const uint32_t *>(&tables[0]);
      for (uint32_t t = 1; t < cfg->nmicro; t++) {
        uint32_t *w = reinterpret_cast<uint32_t *>(&tables[t]);
        for (size_t i = 0; i < ZDX_MICRO_SIZE / 4; i++) w[i] |= z[i];
      }
    }
  }
  return 0;
}
