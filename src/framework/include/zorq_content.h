// The content cipher of the framework's protected files (the feature mapping
// among them): bare AES-256-GCM, ciphertext exactly as long as the plain
// text, no stored IV and no tag. One installation key and IV for every file.
#ifndef ZORQ_CONTENT_H
#define ZORQ_CONTENT_H

#include <string>

class ContentMgr {
 public:
  static ContentMgr *GetInstance();
  virtual ~ContentMgr();

  // outLen: the position to start at on entry (normally 0), the bytes
  // written on return. out must have room for len bytes.
  bool EncryptContentAES256GCM(const unsigned char *data, int len, unsigned char *out, int *outLen);
  bool DecryptContentAES256GCM(const unsigned char *data, int len, unsigned char *out, int *outLen);
  // The caller frees *buffer with free(); it is not NUL-terminated.
  bool DecryptFileToBuffer(const std::string &path, char **buffer, int *length);
  bool DecryptFile(const std::string &inPath, const std::string &outPath);
  bool EncryptFile(const std::string &inPath, const std::string &outPath);

  // The installation's key (32 bytes) and IV (12 bytes) settings: text
  // files of hexadecimal digits, owned by root (or the running user) and
  // readable by the owner alone.
  static std::string GetKeyFilePath();  // <bin dir>etc/zd_am_content.key
  static std::string GetIvFilePath();   // <bin dir>etc/zd_am_content.iv
  // Takes the key and IV from other files from now on (tools, tests) and
  // reads them; false, with a log line, when they are not valid settings,
  // and every cipher call then fails until valid ones are set. Without this
  // the installation's files are read at first use.
  bool SetKeyFiles(const std::string &keyPath, const std::string &ivPath);
  // Reads the settings now when not yet read; false, with a log line naming
  // the file, when either is missing, short, malformed or readable by group
  // or others. Every cipher call fails while this fails.
  bool LoadKey();

  ContentMgr(const ContentMgr &) = delete;
  ContentMgr &operator=(const ContentMgr &) = delete;

 protected:
  ContentMgr();
};

#endif
