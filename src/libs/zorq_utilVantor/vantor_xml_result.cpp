// The rating answer of the prevalence service.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <tinyxml2.h>

#include "vantorUtil.h"
#include "zorq_log.h"

namespace {
// An element without text reads as 0.
unsigned long number(const tinyxml2::XMLElement *e, int base) {
  // GetText gives null for an empty element and also when the first child is not text.
  const char *t = e->GetText();
  // strtoul skips leading blanks and stops at the first character that is no digit of the base:
  // "12x" gives 12 and "abc" in base 10 gives 0.
  return t ? strtoul(t, nullptr, base) : 0;
}
std::string text(const tinyxml2::XMLElement *e) {
  const char *t = e->GetText();
  // The copy is needed because the document owns the characters and is destroyed when ParseResult
  // returns.
  return t ? t : "";
}
}  // namespace

bool VantorXMLResult::ParseResult(const char *xml) {
  if (!xml) return false;
  // Entities are decoded, so "A &amp;amp; B" in the source text reads as "A &amp; B" once, and
  // blanks around a signer or file name are kept.
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  // Both this check and the root check come before the first assignment, which is what leaves the
  // fields alone on failure.
  if (doc.Parse(xml) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement *root = doc.FirstChildElement();
  if (!root || strcmp(root->Name(), "Result") != 0) return false;
  // Fields whose element is absent keep their earlier values, so a reused object can mix two
  // answers. A repeated element overwrites the one before it.
  for (const tinyxml2::XMLElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const char *n = e->Name();
    // Names match by exact case and unknown ones are ignored. Rating alone is read as hex: "10"
    // gives 16 there but 10 in Prevalence.
    if (!strcmp(n, "Prevalence"))
      prevalence = static_cast<uint32_t>(number(e, 10));
    else if (!strcmp(n, "Debut"))
      debut = static_cast<uint64_t>(number(e, 10));
    else if (!strcmp(n, "Maturity"))
      maturity = static_cast<uint32_t>(number(e, 10));
    else if (!strcmp(n, "Lastseen"))
      lastseen = static_cast<uint64_t>(number(e, 10));
    else if (!strcmp(n, "Signer"))
      signer = text(e);
    else if (!strcmp(n, "Rating"))
      rating = static_cast<uint32_t>(number(e, 16));
    else if (!strcmp(n, "Feedback"))
      feedback = static_cast<uint32_t>(number(e, 10));
    else if (!strcmp(n, "RCA"))
      rca = static_cast<uint32_t>(number(e, 10));
    else if (!strcmp(n, "TTL"))
      ttl = static_cast<uint32_t>(number(e, 10));
    else if (!strcmp(n, "Filename"))
      filename = text(e);
  }
  return true;
}

void VantorXMLResult::DumpResult() const {
  ZORQ_LOG(7, "[VANTORUTIL] Dump Vantor XML Result start");
  // Printed in hex to match how it is parsed: a rating text of "1F" shows as 0x0000001F.
  ZORQ_LOG(7, "[VANTORUTIL] Rating=0x%08X", rating);
  ZORQ_LOG(7, "[VANTORUTIL] Prevalence=%d", static_cast<int>(prevalence));
  ZORQ_LOG(7, "[VANTORUTIL] Maturity=%d", static_cast<int>(maturity));
  ZORQ_LOG(7, "[VANTORUTIL] Signer=%s", signer.c_str());
  ZORQ_LOG(7, "[VANTORUTIL] Debut=%" PRIu64, debut);
  ZORQ_LOG(7, "[VANTORUTIL] Lastseen=%" PRIu64, lastseen);
  ZORQ_LOG(7, "[VANTORUTIL] Feedback=%lu", static_cast<unsigned long>(feedback));
  ZORQ_LOG(7, "[VANTORUTIL] RCA=%lu", static_cast<unsigned long>(rca));
  ZORQ_LOG(7, "[VANTORUTIL] TTL=%lu", static_cast<unsigned long>(ttl));
  ZORQ_LOG(7, "[VANTORUTIL] Filename=%s", filename.c_str());
  ZORQ_LOG(7, "[VANTORUTIL] Dump Vantor XML Result end");
}
