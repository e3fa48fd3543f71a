// Test seams of the daemon program.
#ifndef ZD_AM_TESTING_H
#define ZD_AM_TESTING_H

#include "zd_am_main.h"

// Puts every setting and export of the program, and the framework settings
// the options change, back to their defaults.
void zd_am_settings_reset();

// Forgets when the stop began (a loop of the same process may follow).
void zd_am_stop_reset();

#endif
