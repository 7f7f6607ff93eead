/* Stands in for the MCP runtime (nuvari-node) in benchmarks: writes the monotonic clock in
 * nanoseconds into the file "spawned" beside itself and ends. */
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) return 1;
  self[length] = '\0';
  char path[PATH_MAX + 16];
  snprintf(path, sizeof path, "%s/spawned", dirname(self));
  FILE* file = fopen(path, "w");
  if (file == NULL) return 1;
  fprintf(file, "%lld\n", t.tv_sec * 1000000000LL + t.tv_nsec);
  fclose(file);
  return 0;
}
