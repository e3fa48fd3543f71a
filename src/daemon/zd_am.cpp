/*
 * Hands the command line to zd_am_main and returns its status.
 */
#include "zd_am_main.h"

int main(int argc, char **argv) { return zd_am_main(argc, argv); }
