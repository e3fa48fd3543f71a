// The agent core's symmetric cipher, hex helpers and safe file opening.
#ifndef ZDA_CORE_CRYPTO_H
#define ZDA_CORE_CRYPTO_H

#include <stddef.h>
#include <stdio.h>

#include <wx/buffer.h>
#include <wx/stream.h>
#include <wx/string.h>

namespace ZdaCore {

// Output of encryption: the byte 1, a random 12-byte IV, the AES-256-GCM
// ciphertext and its 16-byte tag. Only key 2 with `alt` false exists.
// The key is an installation setting (32 bytes, mode 0600, owned by the
// process's user or root); without a sound key every call fails.
// Both return true on success; on failure nothing is written.
bool Crypt_SymmKeyOp(bool encrypt, bool alt, int key, wxInputStream &in, wxOutputStream &out);
// The same over a buffer, which is wiped afterwards, also on failure.
bool Crypt_SymmKeyOp_and_Cleanse(bool encrypt, bool alt, int key, char *buf, size_t len, wxOutputStream &out);

wxString toHexString(const wxMemoryBuffer &bytes, bool upperCase);
wxString toHexString(const void *bytes, size_t len, bool upperCase);
// false for an odd length or a character that is not a hex digit.
bool fromHexString(const wxString &text, wxMemoryBuffer &bytes);

// fopen that follows no link and opens only a regular file with a single
// link; a new file gets mode 0600. Never blocks on a FIFO. NULL with errno
// set on refusal.
FILE *zdFopen(const char *path, const char *mode);

}  // namespace ZdaCore

#endif
