#include "util/curl_library.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "util/unique_fd.h"

namespace kelo::testing {
namespace {

/// A server on the loopback that takes connections into its backlog and never answers: a
/// transfer to it waits for ever unless something else ends it.
struct SilentServer {
  UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;

  SilentServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(socket.get(), 4) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
};

TEST(CurlPerformUntilWoken, AWakeEndsATransferThatHearsNothingAndAnEndedOneKeepsItsResult) {
  const auto curl = CurlLibrary::get();
  ASSERT_TRUE(curl) << curl.error().message;
  SilentServer server;
  ASSERT_NE(server.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/stream";

  // Woken before it starts: the transfer ends without waiting for the silent server.
  CurlHandle stalled = (*curl)->easy();
  (*curl)->easy_setopt(stalled.get(), CURLOPT_URL, url.c_str());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(wake);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(wake.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ((*curl)->perform_until_woken(stalled.get(), wake.get()), CURLE_ABORTED_BY_CALLBACK);

  // Not woken, a transfer ends with its own result, here the server's port now closed.
  server.socket.reset();
  UniqueFd quiet(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  CurlHandle refused = (*curl)->easy();
  (*curl)->easy_setopt(refused.get(), CURLOPT_URL, url.c_str());
  EXPECT_EQ((*curl)->perform_until_woken(refused.get(), quiet.get()), CURLE_COULDNT_CONNECT);
  // Without a descriptor to wake on it is the same transfer.
  EXPECT_EQ((*curl)->perform_until_woken(refused.get(), -1), CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace kelo::testing
