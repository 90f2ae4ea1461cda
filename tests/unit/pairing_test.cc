/*
 * Checks the text and pictures used to pair a phone: the link, the page addresses that are
 * accepted, HTML escaping, the QR code and the two HTML pages. Most tests compare a result with
 * exact expected strings or fragments. The QR test instead makes a round trip through outside
 * programs: the SVG is written to a temporary folder, turned into a PNG and decoded back to text.
 * Its two helpers look a program up in PATH and run it while collecting its output.
 */
#include "remote/pairing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ranges>
#include <regex>

#include "temp_dir.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace kelo {
namespace {

using testing::TempDir;

// Letters and digits only, so the key stands in a link unchanged and the expected strings can
// embed it without encoding.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

/// Standard output of `argv` (looked up in PATH); none when it could not run or failed.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  // Both ends are close-on-exec. The copy that dup2 makes on standard output is not, so it is the
  // one pipe descriptor the started program keeps.
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);
  // These pointers borrow the strings in argv, which outlive the call. execvp needs the null
  // pointer at the end to find where the list stops.
  std::vector<char*> arguments;
  for (const std::string& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  const pid_t child = ::fork();
  // If execvp returns, it failed. _exit then ends the child without running the test process's
  // exit handlers or flushing its copied buffers, and status 127 makes the parent return nullopt.
  if (child == 0) {
    ::dup2(write_end.get(), STDOUT_FILENO);
    // zbarimg complains on standard error when it finds no system bus.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execvp(arguments[0], arguments.data());
    ::_exit(127);
  }
  // The parent must drop its own write end, or the read below would never see end of file.
  write_end = UniqueFd();
  // Read before waiting: a child that fills the pipe blocks until someone drains it, so waiting
  // first could hang both.
  auto output = read_all(read_end.get());
  int status = 0;
  ::waitpid(child, &status, 0);
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return output;
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated as empty, which yields no folders and so false.
  for (const auto folder : std::views::split(std::string_view(path ? path : ""), ':')) {
    const std::filesystem::path candidate =
        std::filesystem::path(std::string_view(folder.begin(), folder.end())) / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

TEST(PairingLink, NamesTheServerOnlyWhenItIsNotTheDefaultRelay) {
  struct Case {
    std::string server;
    std::string link;
  };
  const std::vector<Case> cases = {
      {"https://ntfy.sh", fmt::format("https://kelo.example/panel.html#k={}", kKey)},
      {"https://ntfy.sh/",
       fmt::format("https://kelo.example/panel.html#k={}&s=https%3A%2F%2Fntfy.sh%2F", kKey)},
      {"http://127.0.0.1:8080",
       fmt::format("https://kelo.example/panel.html#k={}&s=http%3A%2F%2F127.0.0.1%3A8080", kKey)},
  };
  for (const Case& c : cases) {
    const RemoteRecord record{.enabled = true,
                              .key = std::string(kKey),
                              .server = c.server,
                              .panel_url = "https://kelo.example/panel.html"};
    EXPECT_EQ(pairing_link(record), c.link) << c.server;
  }
}

TEST(RefusedPageAddress, HttpsOrLoopbackWithoutSpacesOrAFragment) {
  struct Case {
    std::string_view address;
    bool taken;
  };
  const Case cases[] = {
      {"https://kelo.example/panel.html", true},
      {"HTTPS://user.github.io/kelo/", true},
      {"http://127.0.0.1:8000/panel.html", true},
      {"http://localhost/panel.html", true},
      {"http://kelo.example/panel.html", false},
      {"https://", false},
      {"kelo.example/panel.html", false},
      {"https://kelo.example/panel.html#k=old", false},
      {"https://kelo.example/a panel.html", false},
      {"https://kelo.example/\npanel.html", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The function returns a message when it refuses, so an empty optional means the address was
    // taken. The scheme matches in either case, and plain http passes for the loopback hosts but
    // not for kelo.example.
    EXPECT_EQ(!refused_page_address(c.address).has_value(), c.taken) << c.address;
  }
  EXPECT_EQ(refused_page_address("http://kelo.example/\x1b"),
            "The phone page needs an https address without spaces or a # part, like "
            "https://example.org/kelo/panel.html; \"http://kelo.example/\\u001b\" isn't one");
}

TEST(EscapeHtml, ReplacesTheAmpersandFirstThenTheOthers) {
  // The ampersand has to go first: replaced last, the "&lt;" made from "<" would become
  // "&amp;lt;". The characters > and ' stay as they are.
  EXPECT_EQ(escape_html("a&b<c\"d>e'f"), "a&amp;b&lt;c&quot;d>e'f");
  // Text that is already escaped gets escaped again, so callers must do it exactly once.
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_html(""), "");
}

TEST(QrCode, TheDrawnCodeReadsBackAsExactlyTheText) {
  if (!on_path("rsvg-convert") || !on_path("zbarimg")) {
    GTEST_SKIP() << "rsvg-convert (librsvg2-bin) or zbarimg (zbar-tools) is not installed";
  }
  TempDir dir;
  const std::vector<std::string> texts = {
      fmt::format("https://kelo.example/panel.html#k={}", kKey),
      fmt::format("https://kelo.example/p#k={}&s=http%3A%2F%2F127.0.0.1%3A39123", kKey),
      "HELLO 123",
      std::string(600, 'x'),
  };
  for (const std::string& text : texts) {
    const auto svg = qr_code_svg(text);
    ASSERT_TRUE(svg) << svg.error().message;
    // The first width attribute in the SVG is taken as the drawn size, which must be at least 280
    // whatever the length of the text.
    std::smatch size;
    ASSERT_TRUE(std::regex_search(*svg, size, std::regex("width=\"([0-9]+)\"")));
    EXPECT_GE(std::stoi(size[1]), 280) << text;
    ASSERT_TRUE(atomic_write(dir / "code.svg", *svg));
    ASSERT_TRUE(output_of(
        {"rsvg-convert", "-o", (dir / "code.png").string(), (dir / "code.svg").string()}));
    const auto read = output_of({"zbarimg", "--raw", "-q", (dir / "code.png").string()});
    ASSERT_TRUE(read) << text;
    // With --raw zbarimg prints the decoded text without a type prefix, then a newline, hence the
    // one added here.
    EXPECT_EQ(*read, text + "\n");
  }
}

TEST(QrCode, TextTooLongForAnyVersionIsAnError) {
  // The largest QR code holds 2953 bytes, so 4000 cannot fit.
  EXPECT_FALSE(qr_code_svg(std::string(4000, 'x')));
  // The explicit length of 3 keeps the NUL and the byte after it in the view; text with a NUL
  // inside is refused.
  EXPECT_FALSE(qr_code_svg(std::string_view("a\0b", 3)));
}

TEST(PairingPages, ThePhonePageShowsTheCodeAndTheEscapedLink) {
  const std::string link = fmt::format("https://kelo.example/p#k={}&s=http%3A%2F%2Fx", kKey);
  // The drawing goes into the page as it is, and the link is expected to be escaped by the caller.
  const std::string page = phone_page_html("<svg id=\"code\"></svg>", escape_html(link));
  EXPECT_NE(page.find("<title>Kelo phone control</title>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
  EXPECT_NE(page.find("<svg id=\"code\"></svg>"), std::string::npos);
  EXPECT_NE(page.find(fmt::format("#k={}&amp;s=", kKey)), std::string::npos);
  // The link has a single ampersand, so finding no "&s=" shows that the unescaped form appears
  // nowhere in the page.
  EXPECT_EQ(page.find("&s="), std::string::npos);
  for (const char* text :
       {"Control Kelo from your phone",
        "Scan with the phone's camera, then add the page to your home screen.",
        "Works from anywhere with internet. Messages are end-to-end encrypted; the key never "
        "leaves the link.",
        "Anyone with this code can control this laptop. Turn phone control off in Kelo's menu "
        "to cancel it.",
        "#f5f5f7", "#1c1c1e", "#98989d", "prefers-color-scheme: dark"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

TEST(PairingPages, TheSetupPageNamesTheRecordAndWhereThePanelLies) {
  const std::string with = setup_page_html("/home/a&b/.config/kelo/remote.json",
                                           std::filesystem::path("/opt/kelo/share/panel.html"));
  EXPECT_NE(with.find("One step left"), std::string::npos);
  // Here the page itself escapes the path: the folder a&b must show up as a&amp;b.
  EXPECT_NE(with.find("<code>/home/a&amp;b/.config/kelo/remote.json</code>"), std::string::npos);
  EXPECT_NE(with.find("<code>\"panelUrl\"</code>"), std::string::npos);
  EXPECT_NE(with.find("/opt/kelo/share/panel.html"), std::string::npos);
  EXPECT_NE(with.find("The phone panel is a single web page, <code>panel.html</code>, shipped "
                      "next to Kelo. Put it on any https address (the Kelo website, GitHub "
                      "Pages, Netlify…), then add that address as"),
            std::string::npos);

  // Without a known panel file the page leaves out the part that says where it lies on this
  // machine.
  const std::string without = setup_page_html("/r/remote.json", std::nullopt);
  EXPECT_EQ(without.find("On this machine"), std::string::npos);
}

}  // namespace
}  // namespace kelo
