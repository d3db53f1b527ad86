// Names in UTF-8: whether a stored name may carry general purpose bit 11, which tells readers
// that the name is UTF-8 rather than the IBM PC code page that APPNOTE assumes otherwise.
#include "internal.h"

namespace {

// Length of the sequence that starts with `lead`, or 0 for a byte no sequence starts with.
int sequencelength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // a continuation byte, an overlong two-byte lead (C0, C1) or past U+10FFFF
}

}  // namespace

bool zs_utf8name(const char *name, size_t length) {
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(name);
  bool nonascii = false;
  size_t i = 0;
  while (i < length) {
    unsigned char lead = bytes[i];
    int n = sequencelength(lead);
    if (n == 0 || length - i < static_cast<size_t>(n)) return false;
    if (n > 1) {
      nonascii = true;
      // The second byte's range rules out overlong forms, surrogates and code points past
      // U+10FFFF; the others are plain continuation bytes.
      unsigned char low = 0x80, high = 0xBF;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
      if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
      for (int k = 2; k < n; k++)
        if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += static_cast<size_t>(n);
  }
  return nonascii;
}
