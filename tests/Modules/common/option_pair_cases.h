// Argument strings that every module's parser reads alike, since they all
// split through the one option parser: the first pair without a key or a
// value ends the string, so nothing behind it applies.
#ifndef OPTION_PAIR_CASES_H
#define OPTION_PAIR_CASES_H

#include <string>

struct OptionPairCase {
  const char *form;  // "@" stands for the module's own key=value pair
  bool applies;
};

inline const OptionPairCase kOptionPairCases[] = {
    {"@", true},
    {"a=1,@", true},
    {"@,", true},
    {"a=1,,@", false},  // an empty pair
    {",@", false},
    {"a,@", false},     // no value
    {"=1,@", false},    // no key
    {"a==1,@", false},  // the value ends at the second "=": empty
};

inline std::string OptionPairArgs(const OptionPairCase &c, const std::string &pair) {
  std::string s = c.form;
  return s.replace(s.find('@'), 1, pair);
}

#endif
