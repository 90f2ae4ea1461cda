// Shows a batch of notices the way kelo-app does at a tick: each as a desktop notification, in
// order, then the whole batch as phone alerts when the topic is valid. The integration tests
// drive it against a dbusmock notification daemon and a local relay (KELO_NTFY_SERVER).
//
//   kelo-notice-driver TOPIC TITLE BODY [TITLE BODY ...]
//
// Prints the number of notifications the desktop accepted.

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/kelo_folder.h"
#include "remote/phone_alerts.h"
#include "ui/desktop_notifications.h"

int main(int argc, char** argv) {
  if (argc < 2 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: kelo-notice-driver TOPIC TITLE BODY [TITLE BODY ...]\n");
    return 2;
  }
  const std::string topic = argv[1];
  std::vector<kelo::Notice> batch;
  for (int i = 2; i + 1 < argc; i += 2) {
    batch.push_back({argv[i], argv[i + 1]});
  }
  kelo::DesktopNotifier notifier(kelo::kelo_folder());
  notifier.show(batch);
  // The tray program posts from a thread of its own; here the process waits for the posts.
  if (kelo::phone_alerts_enabled(topic)) {
    kelo::post_alerts(kelo::ntfy_server(), topic, batch);
  }
  // Notices go out without waiting; this program, which ends next, waits for the answers.
  notifier.wait_for_answers(std::chrono::seconds(10));
  std::printf("%zu\n", notifier.taken());
  return 0;
}
