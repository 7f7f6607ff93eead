// Preloaded into the agent by tests: once FAIL_STD_THREADS_AFTER threads of std::thread's making
// (those whose start routine lies in libstdc++) have been created, refuses every further one with
// EAGAIN, as a system at its thread limit does. Other threads (GLib's, the task pools') start.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_int created;

static int made_by_std_thread(void* (*routine)(void*)) {
  Dl_info info;
  return dladdr((void*)routine, &info) != 0 && info.dli_fname != NULL &&
         strstr(info.dli_fname, "libstdc++") != NULL;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
  static create_fn real;
  if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  const char* limit = getenv("FAIL_STD_THREADS_AFTER");
  if (limit != NULL && made_by_std_thread(routine) && atomic_fetch_add(&created, 1) >= atoi(limit)) return EAGAIN;
  return real(thread, attributes, routine, argument);
}
