// A stand-in for the program in child-lifetime tests: starts its arguments as a
// child that ends with the program, from a thread that ends at once, prints the
// child's pid, then waits for SIGINT and returns from main as the program does.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  pid_t child = -1;
  std::thread([&] {
    child = quorlen::platform::spawn_process(args, -1, -1,
                                             quorlen::platform::ChildLifetime::kEndsWithProgram);
  }).join();
  std::printf("%d\n", static_cast<int>(child));
  std::fflush(stdout);
  int received = 0;
  sigwait(&interrupt, &received);
  return 0;
}
