#include "grenmo.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// On ASCII without "[" the matcher agrees with fnmatch(3): "*" crosses "/"
// and "\" is an ordinary character.
TEST(Grenmo, AgreesWithFnmatchOnAscii) {
  std::mt19937 rng(20261219);
  const char pattern_chars[] = "ab./\\*?";
  const char text_chars[] = "ab./\\";
  for (int i = 0; i < 20000; ++i) {
    std::string p, t;
    for (int n = rng() % 9; n > 0; --n) p += pattern_chars[rng() % (sizeof pattern_chars - 1)];
    for (int n = rng() % 9; n > 0; --n) t += text_chars[rng() % (sizeof text_chars - 1)];
    bool expected = fnmatch(p.c_str(), t.c_str(), FNM_NOESCAPE) == 0;
    ASSERT_EQ(match_wildcard_utf8(p.c_str(), t.c_str()) != 0, expected) << "pattern [" << p << "] text [" << t << "]";
  }
}

struct Case {
  const char *pattern, *text;
  bool match;
};

TEST(Grenmo, QuestionMarkIsOneUtf8Character) {
  const Case cases[] = {
      {"?", "\xC3\xA9", true},  // é
      {"??", "\xC3\xA9", false},
      {"a?c",
       "a\xE2\x82\xAC"
       "c",
       true},  // €
      {"a?c",
       "a\xF0\x9F\x98\x80"
       "c",
       true},  // a four-byte character
      {"*\xE2\x82\xAC", "price \xE2\x82\xAC", true},
      {"?", "\xC3", true},       // an invalid byte stands alone
      {"??", "\xC3\x28", true},  // a broken sequence is two bytes
      {"?", "\xC3\x28", false},
      {"\xC3*", "\xC3\x28", true},  // compared byte by byte
      {"\xE2\x82\xAC", "\xE2\x82\xAD", false},
      {"A*", "abc", false},  // case-sensitive
      {"*b*", "\xC3\xA9" "b" "\xC3\xA9", true},  // ASCII pieces among multi-byte characters
      {"a*", "\xE2\x82\xAC", false},
      {"*\x28", "\xC3\x28", true},
      {"C:\\*\\*.exe", "C:\\dir\\sub\\a.exe", true},
      {"/opt/*", "/opt/a/b/c", true},
      {"", "", true},
      {"*", "", true},
      {"", "a", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zorq_wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(Grenmo, NullIsNoMatch) {
  EXPECT_EQ(match_wildcard_utf8(nullptr, "a"), 0);
  EXPECT_EQ(match_wildcard_utf8("*", nullptr), 0);
  EXPECT_FALSE(zorq_wildcard_match(nullptr, nullptr));
}

// A backtracking matcher takes exponential time here; this one answers at
// once.
TEST(Grenmo, ManyStarsOnALongTextEnd) {
  std::string pattern, text(5000, 'a');
  for (int i = 0; i < 40; ++i) pattern += "a*";
  pattern += "b";
  EXPECT_FALSE(zorq_wildcard_match(pattern.c_str(), text.c_str()));
  text += "b";
  EXPECT_TRUE(zorq_wildcard_match(pattern.c_str(), text.c_str()));
  std::string long_piece = "*" + std::string(100, 'a') + "?" + std::string(100, 'a') + "*";
  EXPECT_TRUE(zorq_wildcard_match(long_piece.c_str(), (std::string(300, 'a') + "b").c_str()));
  EXPECT_FALSE(zorq_wildcard_match(("*" + std::string(100, 'a') + "b*").c_str(), std::string(300, 'a').c_str()));
}

}  // namespace
