/*
 * Hands the loader the exception module's operations table, a static object the caller must not
 * free.
 */
#include "zorq_exception.h"

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) {
  return &exception_module_ope;
}
