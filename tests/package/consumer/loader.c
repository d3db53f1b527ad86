/* A host program: loads the plugin named on the command line and has it write an archive to
   standard output. */
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  int (*write_archive)(int);
  *(void **)&write_archive = dlsym(plugin, "consumer_plugin_write");
  int status = write_archive != NULL && write_archive(STDOUT_FILENO) == 0 ? 0 : 1;
  dlclose(plugin);
  return status;
}
