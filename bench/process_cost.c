/* Runs a command N times and prints, one line per run, its CPU time (user + system, in
 * microseconds) and peak resident memory (KiB), from wait4: finer than /usr/bin/time's 10 ms.
 * With --stamp FILE, a third column: microseconds from the fork until the monotonic-clock time in
 * nanoseconds that the command (or a child of it) wrote into FILE.
 * usage: process_cost N [--stamp FILE] command [args...]   (the command's output goes to /dev/null) */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int runs = atoi(argv[1]);
  int first = 2;
  const char* stamp = NULL;
  if (strcmp(argv[2], "--stamp") == 0 && argc > 4) {
    stamp = argv[3];
    first = 4;
  }
  for (int i = 0; i < runs; ++i) {
    if (stamp != NULL) unlink(stamp);
    long long start = now_ns();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[first], argv + first);
      _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return 1;
    long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_usec;
    printf("%ld %ld", cpu, usage.ru_maxrss);
    if (stamp != NULL) {
      long long stamped = -1;
      FILE* file = fopen(stamp, "r");
      if (file != NULL && fscanf(file, "%lld", &stamped) == 1) printf(" %lld", (stamped - start) / 1000);
      else printf(" -1");
      if (file != NULL) fclose(file);
    }
    printf("\n");
  }
  return 0;
}
