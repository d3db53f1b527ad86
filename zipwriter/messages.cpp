// Messages: every line the library prints goes through the archive's hook, which writes it to
// standard error unless the caller set another or silenced the archive.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace {

// Lines are short (a call, an entry name of at most 255 bytes, an error text); a caller's name
// past 255 bytes in a refusal may take more, and gets a buffer of its own.
const size_t stackline = 1024;

bool controlbyte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Delivers `line` with each control byte shown as \xNN: a newline or carriage return in a
// name would otherwise begin a forged line in a log, and escape sequences would reach a
// terminal.
void deliver(const zs_archive *archive, const char *line) {
  zs_messagefunc hook = archive != nullptr ? archive->message : zs_stderrmessage;
  void *context = archive != nullptr ? archive->messagecontext : nullptr;
  size_t length = 0, controls = 0;
  for (; line[length] != '\0'; length++)
    if (controlbyte(static_cast<unsigned char>(line[length]))) controls++;
  if (controls == 0) {
    hook(context, line);
    return;
  }
  char stack[stackline];
  size_t need = length + 3 * controls + 1;
  char *escaped = need <= sizeof stack ? stack : static_cast<char *>(malloc(need));
  if (escaped == nullptr) {
    escaped = stack;  // no memory: the line is cut, but still escaped
    need = sizeof stack;
  }
  static const char hex[] = "0123456789abcdef";
  size_t out = 0;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (out + (controlbyte(c) ? 4 : 1) >= need) break;
    if (controlbyte(c)) {
      escaped[out++] = '\\';
      escaped[out++] = 'x';
      escaped[out++] = hex[c >> 4];
      escaped[out++] = hex[c & 0xF];
    } else {
      escaped[out++] = static_cast<char>(c);
    }
  }
  escaped[out] = '\0';
  hook(context, escaped);
  if (escaped != stack) free(escaped);
}

}  // namespace

void zs_stderrmessage(void *, const char *line) { fprintf(stderr, "%s\n", line); }

void zs_message(const zs_archive *archive, const char *format, ...) {
  if (archive != nullptr && archive->message == nullptr) return;  // silenced
  // The caller learns why a call failed from errno after it returns; printing must not change it.
  int saved = errno;
  char stack[stackline];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(stack, sizeof stack, format, args);
  va_end(args);
  if (length < 0) {
    errno = saved;
    return;
  }
  char *line = stack;
  if (static_cast<size_t>(length) >= sizeof stack) {
    char *longer = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (longer != nullptr) {
      va_start(args, format);
      vsnprintf(longer, static_cast<size_t>(length) + 1, format, args);
      va_end(args);
      line = longer;
    }
  }
  deliver(archive, line);
  if (line != stack) free(line);
  errno = saved;
}

extern "C" void zs_setmessages(zs_archive *archive, zs_messagefunc message, void *context) {
  if (archive == nullptr) return;
  archive->message = message;
  archive->messagecontext = context;
}
