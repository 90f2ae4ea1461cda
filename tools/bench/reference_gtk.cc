// The reference for kelo-app's start-up and memory: a program that starts GTK 3 on the display
// and does nothing else. It says "ready" once gtk_init has returned and then waits to be killed.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::puts("ready");
  std::fflush(stdout);
  while (true) {
    ::pause();
  }
}
