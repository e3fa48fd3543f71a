/*
 * Turns the elements of a packet engine block into filter records and the lists they refer to.
 * parsePacketFilter handles an element that opens inside the block, parsePacketRule adds the
 * children of the open filter, and parseUserList collects the users of an open list. They share
 * cur_pfilter, the index of the open filter or -1, and elstate, which the start functions set and
 * the end functions put back. Lists and schedules are found by id, so they must come before the
 * filters that name them.
 */
#include "pktfilter.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logpolicy.h"
#include "pinfo.h"
#include "pktlist.h"

namespace {

bool eq(const char *a, const char *b) { return strcmp(a, b) == 0; }

// Base 0 lets the text choose its radix: "0x10" gives 16 and "010" gives 8. Null and text without
// a number both give 0, so callers that must tell these from a real 0 check the text themselves.
uint32_t num(const char *v) { return uint32_t(strtoul(v ? v : "", nullptr, 0)); }

}  // namespace

// Each port of the text is looked up among the side's port entries, and the first one the filter
// covers ends the search. A malformed item is reported and skipped, so the items after it still
// count.
int ruleFilters3bPortList(zdx_pinfo *pi, const zdx_pktfilter *f, const zdx_pktside *side, const char *ports) {
  for (const std::string &item : zdx_list_items(ports)) {
    unsigned long port;
    const char *e = zdx_list_number(item.c_str(), &port);
    if (!e || *e || port > 65535) {
      errf(pi, "error in agent port list");
      continue;
    }
    // Only a filter of priority 4 with action 2 or 4 that names protocol 6 in either slot, not
    // negated, can match. The test sits inside the loop so that bad items are reported for other
    // filters too.
    if (f->priority != 4 || (f->action != 2 && f->action != 4) || (f->protocol != 6 && f->protocol2 != 6) ||
        (f->flags & ZDX_PF_PROTO_NOT))
      continue;
    bool match = false;
    for (uint32_t k = 0; k < side->port_count; k++)
      if (pi->ports[side->port_first + k].lo == port) match = true;
    // The negation flag turns the result round: with port 443 listed, text "443" matches a plain
    // side, while on a negated side "443" fails and "80" matches.
    if (match != bool(side->flags & ZDX_SIDE_PORT_NOT)) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- elements

namespace {

// Both attributes are checked before returning, so one element can report two errors. The parsed
// entries go into the shared arrays and the map keeps only where they start and how many there
// are. With emplace, the first list filed under an id stays and a later duplicate does not replace
// it.
void file_list(zdx_pinfo *pi, const char **attr, int kind) {
  const char *id = zdx_attr(attr, "id");
  const char *list = zdx_attr(attr, "items");
  if (!id) errf(pi, "missing id attribute");
  if (!list) errf(pi, "missing items attribute");
  if (!id || !list) return;
  uint32_t key = num(id);
  if (kind == 0) {
    zdx_iplist d;
    parseIpv4List(pi, list, &d);
    pi->iplists.emplace(key, d);
  } else {
    zdx_runlist d;
    if (kind == 1)
      parseMacList(pi, list, &d);
    else
      parsePortList(pi, list, &d);
    (kind == 1 ? pi->maclists : pi->portlists).emplace(key, d);
  }
}

void schedule(zdx_pinfo *pi, const char **attr) {
  if (pi->schedules.empty()) grow(pi->schedules);  // entry 0: no schedule
  zdx_schedule e{};
  const char *id = nullptr;
  // Starts true so that an element without hourOfWeek counts as having no schedule. Text that
  // schedattr rejects ends up the same way, since it returns false for errors as well as for equal
  // hours.
  bool uniform = true;
  for (int i = 0; attr[i]; i += 2) {
    if (eq(attr[i], "id"))
      id = attr[i + 1];
    else if (eq(attr[i], "hourOfWeek"))
      uniform = !schedattr(pi, attr[i + 1], e.bits);
    else if (!eq(attr[i], "name"))
      errf(pi, "unrecognised schedule attribute");
  }
  // A uniform schedule is still filed; filters naming it get no schedule.
  uint32_t index = uint32_t(pi->schedules.size());
  pi->schedules.push_back(e);
  if (!id) {
    errf(pi, "missing id attribute");
    return;
  }
  pi->schedmap.emplace(num(id), uniform ? 0 : index);
}

// The record is appended first and filled in place; the reference stays good because nothing in
// the loop grows pfilters. Attributes are applied in the order they arrive, so where two of them
// set the same field, the later one wins.
void filter_start(zdx_pinfo *pi, const char **attr) {
  pi->cur_pfilter = int(pi->pfilters.size());
  zdx_pktfilter &f = grow(pi->pfilters);
  // As a mask, -1 has every bit set, so a filter without the attribute applies to all interfaces.
  f.interfaces = -1;
  f.flags = ZDX_PF_LOG;
  pi->elstate = ZDX_ST_PKTFILTER;
  bool has_context = false;
  for (int i = 0; attr[i]; i += 2) {
    const char *a = attr[i], *v = attr[i + 1];
    if (eq(a, "type")) {
      f.type = num(v);
      if (f.type == 1) f.flags |= ZDX_PF_TYPE1;
    } else if (eq(a, "id")) {
      f.id = num(v);
    } else if (eq(a, "interfaces")) {
      f.interfaces = int32_t(num(v));
      if (f.interfaces == 0) errf(pi, "filter defined for 0 interfaces");
    } else if (eq(a, "protocol")) {
      uint32_t p = num(v);
      // One number can carry two protocols, the first in the low byte and the second in the next.
      // For example 0x1106 gives protocol 6 and protocol2 17, while plain 6 leaves protocol2 at 0.
      f.protocol = uint16_t(p & 0xff);
      f.protocol2 = p > 255 ? uint16_t((p >> 8) & 0xff) : 0;
    } else if (eq(a, "protocolNot")) {
      if (boolattr(v)) f.flags |= ZDX_PF_PROTO_NOT;
    } else if (eq(a, "frameType")) {
      f.frametype = uint16_t(num(v));
    } else if (eq(a, "frameTypeNot")) {
      if (boolattr(v)) f.flags |= ZDX_PF_FRAME_NOT;
    } else if (eq(a, "priority")) {
      f.priority = uint16_t(num(v));
    } else if (eq(a, "packetDirection")) {
      if (num(v) == 1)
        f.flags |= ZDX_PF_INBOUND;
      else
        f.flags &= ~ZDX_PF_INBOUND;
    } else if (eq(a, "filterAction")) {
      // Indexed by the attribute's value. Values 0, 1 and 5 also force the priority, so a priority
      // attribute placed before this one is overwritten, and one placed after it overrides the
      // table. Value 5 stores the same action and priority as 0 and is told apart by its flag
      // alone.
      static const struct {
        uint32_t action;
        int priority;  // -1: unchanged
      } actions[6] = {{3, 4}, {0, 0}, {1, -1}, {2, -1}, {4, -1}, {3, 4}};
      uint32_t n = num(v);
      // The digit test is needed because num gives 0 for text such as "drop", which would
      // otherwise pass as action 0.
      if (n > 5 || !isdigit((unsigned char)v[0])) {
        errf(pi, "invalid packet filter action");
      } else {
        f.action = actions[n].action;
        if (actions[n].priority >= 0) f.priority = uint16_t(actions[n].priority);
        if (n == 5) f.flags |= ZDX_PF_ACTION5;
      }
    } else if (eq(a, "log_data") || eq(a, "logData")) {
      if (boolattr(v)) f.flags |= ZDX_PF_LOG_DATA;
    } else if (eq(a, "log_first_pdu") || eq(a, "logPduFirst")) {
      if (boolattr(v)) f.flags |= ZDX_PF_LOG_FIRST_PDU;
    } else if (eq(a, "log_first_pdu_time_interval") || eq(a, "logPduPeriod")) {
      f.pdu_period = num(v);
    } else if (eq(a, "disableLog")) {
      if (boolattr(v))
        f.flags &= ~ZDX_PF_LOG;
      else
        f.flags |= ZDX_PF_LOG;
    } else if (eq(a, "scheduleId")) {
      auto it = pi->schedmap.find(num(v));
      if (it == pi->schedmap.end())
        errf(pi, "schedule list id not previously defined");
      else
        f.schedule = it->second;
    } else if (eq(a, "name")) {
      if (strstr(v, "PCAP HDR")) f.flags |= ZDX_PF_PCAP_HDR;
      // The marker outlives this call: the Flags child of the same filter reads and clears it, and
      // parsePacketFilter clears it before the next element.
      if (strstr(v, "Allow solicited ICMP replies")) pi->icmp_marker = true;
    } else if (eq(a, "context") || eq(a, "ruleContextId")) {
      has_context = true;
      // Stays -1 when the lookup fails, because a found context is stored by its index and not by
      // its id or name.
      int idx = -1;
      if (eq(a, "context")) {
        auto it = pi->ctx_by_name.find(v);
        if (it != pi->ctx_by_name.end()) idx = it->second;
      } else {
        auto it = pi->ctx_by_id.find(int(num(v)));
        if (it != pi->ctx_by_id.end()) idx = it->second;
      }
      if (idx < 0)
        errf(pi, "undefined context %s\n", v);
      else
        f.context = uint32_t(idx);
    }
  }
  if (zdc_is_guest && has_context) {
    // Dropped: its children have no effect, and the next filter starts
    // from a zeroed record.
    pi->pfilters.pop_back();
    // With -1 here, parsePacketRule ignores the children and zdx_pktfilter_end has no record to
    // adjust. The reference f is dead after the pop and must not be used below.
    pi->cur_pfilter = -1;
  }
}

void userlist_start(zdx_pinfo *pi, const char **attr) {
  // This ends the whole process rather than skipping the list, so isUserFwEnabled has to be set
  // before the first UserList is parsed.
  if (!pi->isUserFwEnabled) {
    errf(pi, "User-based Firewall not enabled, should not have UserList in the rule\n");
    exit(1);
  }
  const char *id = zdx_attr(attr, "id");
  pi->userlist_have_id = id != nullptr;
  if (!id) errf(pi, "missing id attribute");
  pi->userlist_id = num(id);
  // The list is the run of users appended from here until zdx_userlist_end, which works out the
  // count. No other code may append users in between.
  pi->userlist_start = uint32_t(pi->users.size());
  pi->elstate = ZDX_ST_USERLIST;
}

// Fills one end of a filter, source or destination. MAC and port attributes take effect at once,
// whether given inline or by list id, and the last one given sets the run. The address attributes
// are only remembered, because their meaning depends on which of them are present together.
void side(zdx_pinfo *pi, zdx_pktfilter &f, zdx_pktside &s, const char **attr) {
  const char *ipFrom = nullptr, *ipTo = nullptr, *ip = nullptr, *ipMask = nullptr, *ipListId = nullptr;
  for (int i = 0; attr[i]; i += 2) {
    const char *a = attr[i], *v = attr[i + 1];
    if (eq(a, "ipNot")) {
      if (boolattr(v)) s.flags |= ZDX_SIDE_IP_NOT;
    } else if (eq(a, "ipFrom")) {
      ipFrom = v;
    } else if (eq(a, "ipTo")) {
      ipTo = v;
    } else if (eq(a, "ip")) {
      ip = v;
    } else if (eq(a, "ipMask")) {
      ipMask = v;
    } else if (eq(a, "ipListId")) {
      ipListId = v;
    } else if (eq(a, "mac")) {
      zdx_runlist d;
      parseMacList(pi, v, &d);
      s.mac_first = d.first;
      s.mac_count = d.count;
    } else if (eq(a, "macListId")) {
      auto it = pi->maclists.find(num(v));
      if (it == pi->maclists.end()) {
        errf(pi, "mac list id not previously defined");
      } else {
        // Copies the position of the list, not its entries, so every side that names the list
        // shares the same stored run.
        s.mac_first = it->second.first;
        s.mac_count = it->second.count;
      }
    } else if (eq(a, "macNot")) {
      if (boolattr(v)) s.flags |= ZDX_SIDE_MAC_NOT;
    } else if (eq(a, "ports")) {
      zdx_runlist d;
      parsePortList(pi, v, &d);
      s.port_first = d.first;
      s.port_count = d.count;
    } else if (eq(a, "portListId")) {
      auto it = pi->portlists.find(num(v));
      if (it == pi->portlists.end()) {
        errf(pi, "port list id not previously defined");
      } else {
        s.port_first = it->second.first;
        s.port_count = it->second.count;
      }
    } else if (eq(a, "portNot")) {
      if (boolattr(v)) s.flags |= ZDX_SIDE_PORT_NOT;
    } else if (!eq(a, "ipType") && !eq(a, "macType") && !eq(a, "portType")) {
      errf(pi, "unrecognised attribute");
    }
  }
  parseEmbeddedIpList(pi, &s, ipFrom, ipTo, ip, ipMask, ipListId);
  (void)f;
}

}  // namespace

void parsePacketFilter(zdx_pinfo *pi, const char *el, const char **attr) {
  pi->icmp_marker = false;
  if (eq(el, "UserList"))
    userlist_start(pi, attr);
  else if (eq(el, "IpList"))
    file_list(pi, attr, 0);
  else if (eq(el, "MacList"))
    file_list(pi, attr, 1);
  else if (eq(el, "PortList"))
    file_list(pi, attr, 2);
  else if (eq(el, "Schedule"))
    schedule(pi, attr);
  else if (eq(el, "PacketFilter"))
    filter_start(pi, attr);
  else if (eq(el, "LoggingPolicy"))
    zdx_logpolicy_start(pi, attr);
}

void parsePacketRule(zdx_pinfo *pi, const char *el, const char **attr) {
  if (pi->cur_pfilter < 0) return;  // a filter dropped in guest mode
  zdx_pktfilter &f = pi->pfilters[size_t(pi->cur_pfilter)];
  if (eq(el, "UserInfo")) {
    for (int i = 0; attr[i]; i += 2) {
      const char *a = attr[i], *v = attr[i + 1];
      bool local = eq(a, "localUserListId");
      if (!local && !eq(a, "remoteUserListId")) continue;
      // A local list id goes through getFirstItemFromIdList, where a negative result means no id;
      // a remote one is a plain number. The signed type keeps that negative value visible until it
      // has been tested.
      long id = local ? getFirstItemFromIdList(v) : long(num(v));
      if (local && id < 0) {
        errf(pi, "user list id not provided in localUserListId");
        continue;
      }
      auto it = pi->userlists.find(uint32_t(id));
      if (it == pi->userlists.end()) {
        errf(pi, "user list id not previously defined");
        continue;
      }
      (local ? f.luser_first : f.ruser_first) = it->second.first;
      (local ? f.luser_count : f.ruser_count) = it->second.count;
    }
  } else if (eq(el, "Flags")) {
    // Set for the element as a whole and taken back below when an icmpCode attribute is present.
    f.flags |= ZDX_PF_FLAGS;
    for (int i = 0; attr[i]; i += 2) {
      const char *a = attr[i], *v = attr[i + 1];
      if (eq(a, "not")) {
        if (boolattr(v)) f.flags |= ZDX_PF_TCP_NOT;
      } else if (eq(a, "anyFlags")) {
        if (boolattr(v)) f.flags |= ZDX_PF_ANY_FLAGS;
      } else if (eq(a, "tcpFlags")) {
        // The TCP flags live in the upper 16 bits of the same word as the filter's own flags. A
        // value of 0x12 becomes 0x120000, and the mask keeps the lower half while clearing any
        // earlier TCP value.
        f.flags = (f.flags & 0xffffu) | (num(v) << 16);
      } else if (eq(a, "icmpType")) {
        f.icmp_type = uint16_t(num(v));
      } else if (eq(a, "icmpCode")) {
        f.flags &= ~ZDX_PF_FLAGS;
        f.icmp_code = uint16_t(num(v));
      } else if (!eq(a, "type")) {
        errf(pi, "unrecognised attribute");
      }
    }
    // Comes after the attribute loop so that it overrides whatever type, code or flag settings the
    // element gave.
    if (pi->icmp_marker) {
      f.flags &= ~(ZDX_PF_FLAGS | ZDX_PF_ANY_FLAGS);
      f.icmp_type = f.icmp_code = 0;
      pi->icmp_marker = false;
    }
  } else if (eq(el, "SourceInfo")) {
    side(pi, f, f.src, attr);
  } else if (eq(el, "DestInfo")) {
    side(pi, f, f.dst, attr);
    // Uses the direction from the filter's own attributes and the ports that side() has just
    // stored, so these tests must follow the call above. The inbound case checks the agent port
    // and the outbound case the manager port. Once either result is 1 it is not tested again. A
    // null settings pointer, as in a parse without a configuration, skips both.
    const bool inbound = f.flags & ZDX_PF_INBOUND;
    if (!pi->agent_port.empty() && !pi->agent_test && inbound && pi->settings && pi->settings[157])
      pi->agent_test = ruleFilters3bPortList(pi, &f, &f.dst, pi->agent_port.c_str());
    if (!pi->manager_port.empty() && !pi->manager_test && !inbound && pi->settings && pi->settings[158])
      pi->manager_test = ruleFilters3bPortList(pi, &f, &f.dst, pi->manager_port.c_str());
  }
}

void parseUserList(zdx_pinfo *pi, const char *el, const char **attr) {
  if (!eq(el, "User")) return;
  const char *name = zdx_attr(attr, "name"), *sid = zdx_attr(attr, "sid");
  uint32_t platform = num(zdx_attr(attr, "platform"));
  // An entry without a name or sid is dropped without an error, before the platform is looked at.
  if (!name || !sid || !*name || !*sid) return;
  zdx_userentry e{};
  std::vector<uint8_t> bytes;
  bool ok = true;
  if (platform == 1) {
    // Two digits a byte, length / 2 bytes: an odd last digit is not read.
    // A pair that is not hexadecimal would give no defined byte.
    const size_t n = strlen(sid) / 2 * 2;
    for (size_t k = 0; ok && k < n; k += 2) {
      int hi = hexval((unsigned char)sid[k]), lo = hexval((unsigned char)sid[k + 1]);
      if (hi < 0 || lo < 0)
        ok = false;
      else
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    if (!ok) errf(pi, "invalid sid %s", sid);
  } else if (platform == 2) {
    // Here the sid is kept as its own text bytes, without the NUL, instead of being decoded as on
    // platform 1, where "0105" gives the two bytes 01 and 05.
    bytes.assign(sid, sid + strlen(sid));
  } else {
    errf(pi, "The user name is in not supported platform");
    ok = false;
  }
  if (ok) {
    e.name_len = uint32_t(strlen(name));
    e.name_off = addpktstrn(pi, name, e.name_len);
    e.sid_len = uint32_t(bytes.size());
    e.sid_off = addpktstrn(pi, bytes.data(), bytes.size());
  }
  // Runs for a rejected sid or platform too: that user stays as a zeroed entry and still counts in
  // the list.
  pi->users.push_back(e);
}

// Closes the open filter after its attributes and children have been applied. For a dropped filter
// only the state is put back.
void zdx_pktfilter_end(zdx_pinfo *pi) {
  if (pi->cur_pfilter >= 0) {
    zdx_pktfilter &f = pi->pfilters[size_t(pi->cur_pfilter)];
    // First-PDU logging without a period is data logging instead.
    if ((f.flags & ZDX_PF_LOG_FIRST_PDU) && f.pdu_period == 0) {
      f.flags &= ~ZDX_PF_LOG_FIRST_PDU;
      f.flags |= ZDX_PF_LOG_DATA;
    }
  }
  pi->cur_pfilter = -1;
  pi->elstate = ZDX_ST_PKTENGINE;
}

void zdx_userlist_end(zdx_pinfo *pi) {
  // With 5 users stored before the list and 8 now, the run is first 5, count 3. A list without an
  // id is not filed, though its users stay in the array.
  if (pi->userlist_have_id)
    pi->userlists.emplace(pi->userlist_id,
                          zdx_runlist{pi->userlist_start, uint32_t(pi->users.size()) - pi->userlist_start});
  pi->elstate = ZDX_ST_PKTENGINE;
}

// Call it once parsing is over, since it changes the index of filters. The lists need no update,
// because filters refer to them by position in other arrays. A filter with priority 4 and action 3
// goes before one with 4 and 1, and both go before any with priority 0.
void zdx_sort_pktfilters(zdx_pinfo *pi) {
  std::stable_sort(pi->pfilters.begin(), pi->pfilters.end(), [](const zdx_pktfilter &a, const zdx_pktfilter &b) {
    return a.priority != b.priority ? a.priority > b.priority : a.action > b.action;
  });
}
