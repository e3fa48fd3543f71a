// orlx_scan <pattern dir> <file>: scans one file with the engine and prints
// one line per callback. Exit status 0 nothing found, 1 something found,
// 2 the scan could not be made.
#include <stdio.h>
#include <string.h>

#include "orlx_api.h"

namespace {

// The families are tried in this order. One that cannot be read is passed over, so a pattern
// directory need not hold them all.
const char *const kFamilies[] = {"mzq$sig.", "xelo$oth.", "kvblack.", "kvwhite.", "pwaptn."};
// Set by process_file and read by main once the scan is over. It is not cleared in between, so a
// later callback without a detection cannot hide an earlier one.
bool g_found = false;

int pre_extract(NQHANDLE, const char *path, const char *archive, void *) {
  printf("pre-extract member=%s archive=%s\n", path, archive);
  return 0;
}

// A resource may come without a name or a handle. The name then prints empty, and type and subtype
// print as -1.
int post_extract(NQHANDLE, RESOURCE *r, void *) {
  printf("post-extract member=%s layer=%d type=%d subtype=%d\n", r->r_Name ? r->r_Name : "", r->r_Layer,
         r->r_Handle ? r->r_Handle->rh_Type : -1, r->r_Handle ? r->r_Handle->rh_SubType : -1);
  return 0;
}

int ole_embed(NQHANDLE, NQOLEEMBEDINFO *info, void *) {
  printf("embedded member=%s layer=%d\n",
         info->oei_Resource && info->oei_Resource->r_Name ? info->oei_Resource->r_Name : "", info->oei_Layer);
  return 0;
}

// A record with pfcb_VirusInfo counts as a detection and decides the exit status. The chain of
// detections is followed to its null end and stays on the same output line.
int process_file(NQHANDLE, NQPFCB *p, int time, int *action) {
  printf("process-file time=%d layer=%d status=%d name=%s", time, p->pfcb_CompressLayer, p->pfcb_Status,
         p->pfcb_FileName ? p->pfcb_FileName : "");
  if (p->pfcb_VirusInfo) {
    g_found = true;
    printf(" virus=%s level=%d", p->pfcb_VirusInfo->vi_Name, p->pfcb_VirusInfo->vi_Level);
    for (NQ_DETECTION_RECORD *d = p->pfcb_VirusInfo->vi_Detections; d; d = d->dr_Next)
      printf(" detection=%d:%s", d->dr_Kind, d->dr_LongName);
  }
  printf("\n");
  *action = NQ_ACTION_NONE;  // report only: nothing is changed
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: orlx_scan <pattern dir> <file>\n");
    return 2;
  }
  NQHANDLE h = 0;
  if (NQInit(0, "ZRQ", 0, &h) < 0 || NQSetPatternPath(h, argv[1]) < 0) {
    fprintf(stderr, "orlx_scan: the engine did not start\n");
    return 2;
  }
  int loaded = 0;
  for (const char *family : kFamilies) {
    NQPATTERNINFO info;
    if (NQReadVirusPattern(h, 0, family, &info) < 0) continue;
    printf("pattern %s number=%ld signatures=%u%s\n", info.pi_Name, info.pi_Number, info.pi_Count,
           info.pi_Status ? " (lines skipped)" : "");
    ++loaded;
  }
  // Without this check a scan with no patterns could end with status 0 and pass for a file with
  // nothing found.
  if (!loaded) {
    fprintf(stderr, "orlx_scan: no pattern file in %s\n", argv[1]);
    NQQuit(h);
    return 2;
  }
  NQSetDecompressLayer(h, NQ_MAX_LAYER);
  NQSetConfig(h, NQCFG_MULTIPLE_DETECTIONS, 1, nullptr);
  // The callbacks print the results, so they are registered before the scan starts.
  NQSetProcessFileCallBackFunc(h, process_file);
  NQSetPreExtractArchFunc(h, pre_extract);
  NQSetPostExtractArchFunc(h, post_extract);
  NQSetOleEmbedCallBackFunc(h, ole_embed);
  NQSCANDESC desc;
  // Fields of the descriptor not set below reach the engine as zero.
  memset(&desc, 0, sizeof desc);
  desc.sd_Path = argv[2];
  desc.sd_Name = argv[2];
  int rc = NQScanResource(h, &desc, nullptr);
  NQQuit(h);
  // A failed scan gives 2 even if process_file has already printed a detection.
  if (rc < 0) {
    fprintf(stderr, "orlx_scan: %s: scan failed: %d\n", argv[2], rc);
    return 2;
  }
  return g_found ? 1 : 0;
}
