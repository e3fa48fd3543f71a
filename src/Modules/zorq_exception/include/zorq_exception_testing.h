// Test seams of the exception module: the module-wide state back to its
// start values.
#ifndef ZORQ_EXCEPTION_TESTING_H
#define ZORQ_EXCEPTION_TESTING_H

#include "zorq_exception.h"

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
