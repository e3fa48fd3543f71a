// Fuzz target: bytes read as both documents and converted, in a scratch
// working directory (the global conversion writes the list files there).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include "zorq_cmd_convert.h"
#include "zorq_cmd_convert_testing.h"
#include "zorq_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  wxLog::EnableLogging(false);
  zorq_log_mask = 0;
  char dir[] = "/tmp/zd_fuzz_convert.XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    ZdaPluginAm::CAmGlobalConfig doc;
    wxMemoryInputStream in(data, size);
    if (doc.FromXML(in, nullptr) == 0) {
      int changed = 0;
      zorq_event_free_global_config(convert_global_config(doc, 1, &changed));
    }
  }
  {
    ZdaPluginAm::CAmVmConfig doc;
    wxMemoryInputStream in(data, size);
    if (doc.FromXML(in, nullptr) == 0) zorq_event_free_vm_config(convert_vm_config("fuzz-vm", doc, 1));
  }
  zorq_cpu_label_reset();
  zorq_ipc_conn_timeout_reset();
  return 0;
}
