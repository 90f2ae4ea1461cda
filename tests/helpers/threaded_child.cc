// A multi-threaded program for tests that slow or pause apps: Linux keeps a nice value per
// thread, so a one-threaded `sleep` cannot show what happens to the others.
//
// threaded_child <threads> [<seconds between new threads>]
// Starts <threads> threads that only wait, then, for every byte read on standard input, one
// more thread started by the main thread (which passes its own nice value on to it). With the
// second argument, the main thread also starts a thread every that many seconds. Runs until
// killed.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

void wait_forever() {
  for (;;) {
    ::pause();
  }
}

void start_waiting_thread() {
  std::thread(wait_forever).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const int every = argc > 2 ? std::atoi(argv[2]) : 0;
  for (int i = 0; i < threads; ++i) {
    start_waiting_thread();
  }
  if (every > 0) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(every));
      start_waiting_thread();
    }
  }
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) == 1) {
    start_waiting_thread();
  }
  wait_forever();
}
