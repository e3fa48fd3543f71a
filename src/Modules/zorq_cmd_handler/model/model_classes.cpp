// Every document class is compiled here once, so that a table error shows
// in the library's own build.
#include "am_events.h"
#include "am_global_config.h"
#include "am_status.h"
#include "am_vm_config.h"

namespace ZdaPluginAm {
template class XmlList<CAmConfig>;
}
#include "metrics_event.h"
