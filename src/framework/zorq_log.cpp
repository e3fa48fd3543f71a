#include "zorq_log.h"

extern "C" {
int zorq_log_mask = 0x1f;
}
