/* A downstream plugin: one streamed, deflated entry to the descriptor its host passes in. */
#include <zipwriter.h>

int consumer_plugin_write(int fd);

int consumer_plugin_write(int fd) {
  static const char text[] = "consumed through the installed package\n";
  zs_archive *zip = zs_init(fd, NULL);
  if (zip == NULL) return -1;
  zs_entry *entry = zs_entrybegin(zip, "plugin.txt", 0, 8, NULL);
  int ok = entry != NULL;
  ok = ok && zs_entrydata(zip, entry, (const uint8_t *)text, sizeof text - 1, 1, NULL) != NULL;
  ok = ok && zs_entryend(zip, entry, NULL) != NULL && zs_finish(zip, NULL) == 0;
  zs_free(zip);
  return ok ? 0 : -1;
}
