// The top-N cache of scanned files, ranked by count.
#ifndef ZORQ_SCANCTRL_TOPN_H
#define ZORQ_SCANCTRL_TOPN_H

#include <string>

#include "zorq_lrucache.h"

extern ZORQTopNScannedFilesCache<std::string, ZORQTopNScannedFilesValue> topNScannedFiles;

#endif
