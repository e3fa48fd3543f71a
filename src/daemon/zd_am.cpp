#include <stdio.h>
#include <string.h>

#include "zorq_prefix.h"

static void usage() {
  printf("Usage : zorq [-h] [-n] [-v debug_level] [-d workdir]\n");
}

int main(int argc, char **argv) {
  ZORQPrefix::GetInstance()->Init();
  (void)argc;
  (void)argv;
  usage();
  return 0;
}
