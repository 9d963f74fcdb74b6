// Runs a command and prints the CPU time it took (user and system, in microseconds) and its peak
// resident set size (KiB), on one line; the command's own output passes through.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: run-usage COMMAND [ARG...]\n", stderr);
    return 2;
  }
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) < 0) {
    std::perror("run-usage");
    return 2;
  }
  const long micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
                      usage.ru_stime.tv_usec;
  std::printf("usage %ld %ld\n", micros, usage.ru_maxrss);
  return 0;
}
