// A key and IV of the tests' own, in setting files of a temporary directory.
#ifndef CIPHER_TEST_UTIL_H
#define CIPHER_TEST_UTIL_H

#include <string>

#include "zorq_test_support.h"
#include "zorq_content.h"

static const char kTestKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
static const char kTestIvHex[] = "cafebabefacedbaddecaf888";

inline bool use_test_key(const TempDir &dir) {
  WriteFile(dir / "k", std::string(kTestKeyHex) + "\n", 0600);
  WriteFile(dir / "iv", std::string(kTestIvHex) + "\n", 0600);
  return ContentMgr::GetInstance()->SetKeyFiles(dir / "k", dir / "iv");
}

inline bool have_openssl_cli() { return system("openssl version >/dev/null 2>&1") == 0; }

// AES-256-GCM without a tag is AES-256-CTR from the counter block IV||2.
inline bool openssl_ctr(const std::string &key, const std::string &iv, const std::string &in, const std::string &out) {
  std::string cmd = "openssl enc -aes-256-ctr -K " + key + " -iv " + iv + "00000002 -in '" + in + "' -out '" + out + "'";
  return system(cmd.c_str()) == 0;
}

#endif
