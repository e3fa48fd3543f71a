// Test seams of the exception module: the module-wide state back to its
// start values.
#ifndef ZORQ_EXCEPTION_TESTING_H
#define ZORQ_EXCEPTION_TESTING_H

#include <atomic>

#include "zorq_exception.h"

namespace exception_testing {
// Patterns tried by the matcher so far, and a hook run before each (none
// by default); a test may hold the matcher in it.
extern std::atomic<unsigned long> match_calls;
extern void (*match_hook)();
}  // namespace exception_testing

class ExceptionTesting {
 public:
  // The feature word, the ini and policy values and the process type's
  // lists and capacity.
  static void Reset() {
    ExceptionInfoBase::enabled_features = 0;
    ExceptionInfoBase::wildcard_exception_ini_enabled = -1;
    ExceptionInfoBase::wildcard_exception_policy_enabled[0] = 0;
    ExceptionInfoBase::wildcard_exception_policy_enabled[1] = 0;
    ExceptionInfoProc *p = ExceptionInfoProc::GetInstance();
    p->m_capacity = 1024;
    p->m_policyList.clear();
    p->m_mergedList.clear();
    p->m_iniList.clear();
    p->m_mergedHints.clear();
  }
};

#endif
