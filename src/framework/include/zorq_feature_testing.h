// Test seam of the feature manager.
#ifndef ZORQ_FEATURE_TESTING_H
#define ZORQ_FEATURE_TESTING_H

#include <functional>

// Called once the mapping file has been judged trusted and before its text
// is read: a test puts another file at the name there. Empty: nothing.
void zorq_feature_after_judge(std::function<void()> hook);

#endif
