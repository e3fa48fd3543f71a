// System settings: named slots of the configuration record.
#ifndef ZDX_SYSSETTINGS_H
#define ZDX_SYSSETTINGS_H

#include "pinfo.h"

// A SystemSetting element.
void parse_system_setting(zdx_pinfo *pi, const char *el, const char **attr);
// The slot table's defaults into the record's settings.
void zdx_setting_defaults(uint32_t *settings);

#endif
