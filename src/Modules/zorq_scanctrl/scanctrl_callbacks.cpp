// The malware type table the engine's type texts are read against.
#include "scanctrl_callbacks.h"

#include <string.h>

// Turns the engine's malware type text into a small number: sctrl_malware_type_index searches this
// table from the start and returns the position of the first equal entry. The position is the
// result, so moving or inserting an entry changes the number that callers get for every type after
// it.
const char *const zorq_scan_malware_type_table[SCTRL_MALWARE_TYPES] = {"Joke",
                                                                       "Trojan",
                                                                       "Virus",
                                                                       "Test_Virus",
                                                                       "Spyware",
                                                                       "Packer",
                                                                       "Generic",
                                                                       "Other",
                                                                       "Active Content",
                                                                       "Blocked File Type",
                                                                       "CVE Exploit",
                                                                       "Heuristic File",
                                                                       "CDF_",
                                                                       "UDF_",
                                                                       "Molvane",
                                                                       "Molvane Adc",
                                                                       "Predictive Detection"};

// The whole text must match, case included: "Virus" gives 2, while "virus" and "CDF_x" give -1. A
// null text gives -1 as well, so a caller must test for a negative result before using it as an
// index.
int sctrl_malware_type_index(const char *text) {
  if (!text) return -1;
  for (int i = 0; i < SCTRL_MALWARE_TYPES; ++i)
    if (zorq_scan_malware_type_table[i] && strcmp(zorq_scan_malware_type_table[i], text) == 0) return i;
  return -1;
}
