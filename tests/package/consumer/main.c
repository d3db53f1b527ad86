/* A downstream C program: one deflated entry to standard output. */
#include <stdio.h>
#include <unistd.h>

#include <zipwriter.h>

int main(void) {
  static const char text[] = "consumed through the installed package\n";
  zs_archive *zip = zs_init(STDOUT_FILENO, NULL);
  if (zip == NULL) return 1;
  int ok = zs_writeentry(zip, (const uint8_t *)text, sizeof text - 1, "c.txt", 0, 8, NULL) !=
               NULL &&
           zs_finish(zip, NULL) == 0;
  zs_free(zip);
  fprintf(stderr, "zipwriter %s\n", ZS_VERSION);
  return ok ? 0 : 1;
}
