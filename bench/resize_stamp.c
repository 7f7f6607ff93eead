/* Preloaded into the GTK agent by bench/whole_process.sh: the first time the panel window ("Nuvari")
 * is resized, which the agent does when the page reports its height, writes the wall clock in
 * nanoseconds into the file named by NUVARI_BENCH_RESIZE_STAMP. The call itself goes on unchanged.
 * The agent's child processes do not inherit the preload. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static char stamp_path[4096];
static int stamped;

__attribute__((constructor)) static void take_settings(void) {
  const char* path = getenv("NUVARI_BENCH_RESIZE_STAMP");
  if (path != NULL) snprintf(stamp_path, sizeof stamp_path, "%s", path);
  unsetenv("LD_PRELOAD");
  unsetenv("NUVARI_BENCH_RESIZE_STAMP");
}

void gtk_window_resize(void* window, int width, int height) {
  static void (*next)(void*, int, int);
  static const char* (*title_of)(void*);
  if (next == NULL) {
    // GTK came with the tray module, loaded locally: ask the library itself, not the global scope.
    void* gtk = dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (gtk == NULL) abort();
    next = (void (*)(void*, int, int))dlsym(gtk, "gtk_window_resize");
    title_of = (const char* (*)(void*))dlsym(gtk, "gtk_window_get_title");
    if (next == NULL || title_of == NULL) abort();
  }
  const char* title = title_of(window);
  if (!stamped && stamp_path[0] != '\0' && title != NULL && strcmp(title, "Nuvari") == 0) {
    stamped = 1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    FILE* file = fopen(stamp_path, "w");
    if (file != NULL) {
      fprintf(file, "%lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
      fclose(file);
    }
  }
  next(window, width, height);
}
