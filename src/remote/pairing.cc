/*
 * Makes what a phone needs to be paired: the link, its QR code and the HTML pages shown on the
 * laptop. The link carries the page address, the key and, when it isn't the default, the relay
 * server. `qr_code` encodes a text once for both drawings, the SVG for the page and the half-block
 * text for a terminal. The page functions wrap their content in one shared frame, and everything
 * is returned as a string; nothing is written to disk here.
 */
#include "remote/pairing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "remote/phone_alerts.h"
#include "remote/phone_thread.h"
#include "util/json.h"
#include "util/qr_library.h"

namespace kelo {
namespace {

/// The narrowest the QR image may be, in pixels.
constexpr int kQrMinimumPixels = 280;
/// Modules of white around the code on each side, as scanners need.
constexpr int kQrQuietZone = 4;

/// The colours and card of both pages, light and dark as the system prefers.
constexpr std::string_view kPageStyle = R"(<style>
:root { color-scheme: light dark; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #f5f5f7; color: #1d1d1f;
  font: 16px/1.45 -apple-system, system-ui, "Segoe UI", Roboto, sans-serif; }
.card { background: #fff; border-radius: 18px; padding: 28px; margin: 16px; max-width: 420px;
  text-align: center; box-shadow: 0 2px 16px rgba(0, 0, 0, 0.08); }
h1 { font-size: 22px; margin: 0 0 12px; }
p { margin: 12px 0; }
.secondary { color: #6e6e73; font-size: 14px; }
.qr { display: inline-block; background: #fff; border-radius: 12px; padding: 10px; margin: 8px 0; }
.qr svg { display: block; width: 260px; height: 260px; }
code, .link { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
.link { font-size: 12px; text-align: left; word-break: break-all; overflow-wrap: anywhere;
  padding: 8px 10px; border-radius: 8px; background: rgba(127, 127, 127, 0.12); }
@media (prefers-color-scheme: dark) {
  body { background: #000; color: #f5f5f7; }
  .card { background: #1c1c1e; box-shadow: none; }
  .secondary { color: #98989d; }
}
</style>
)";

std::string page(std::string_view body) {
  // The style goes in as an argument and not as part of the format text, where fmt would take its
  // braces for placeholders.
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Kelo phone control</title>\n{}</head>\n<body>\n<div class=\"card\">\n{}</div>\n"
      "</body>\n</html>\n",
      kPageStyle, body);
}

/// The directory of the running program, as the kernel names it.
std::optional<std::filesystem::path> program_folder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  return program.parent_path();
}

}  // namespace

std::string_view default_panel_url() {
  return KELO_PANEL_URL;
}

std::optional<std::string> refused_page_address(std::string_view address) {
  const bool plain = std::ranges::none_of(address, [](char c) {
    // Where `char` is signed, bytes of UTF-8 letters are negative and would pass for "at most a
    // space"; the cast keeps them apart from control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f || c == '#';
  });
  if (plain && https_or_loopback(address)) {
    return std::nullopt;
  }
  // Quoted with escapes: the address came from outside and may hold anything.
  const std::string shown =
      Json(std::string(address)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return fmt::format(
      "The phone page needs an https address without spaces or a # part, like "
      "https://example.org/kelo/panel.html; {} isn't one",
      shown);
}

// For panel address P and key K the link is P#k=K. Browsers do not send the part after "#" to the
// web server, so the host of the page doesn't receive the key when the page is loaded.
std::string pairing_link(const RemoteRecord& record) {
  std::string link = fmt::format("{}#k={}", record.panel_url, record.key);
  if (record.server != kDefaultNtfyServer) {
    // Encoded because a raw "&" or "#" inside the server address could be read as a part of the
    // link itself.
    link += fmt::format("&s={}", percent_encode(record.server));
  }
  return link;
}

namespace {

// Gives the caller an owning handle, so the symbol's data lives as long as that handle does; both
// drawing functions hold it until their string is finished.
[[nodiscard]] Result<QrCode> qr_code(std::string_view text) {
  // QRcode_encodeString reads a C string: text with a NUL in it would be cut short.
  if (text.find('\0') != std::string_view::npos) {
    return fail("A QR code can't hold a NUL character");
  }
  const auto library = QrLibrary::get();
  if (!library) {
    return fail(library.error());
  }
  const std::string terminated(text);
  // Version 0 picks the smallest version that holds the text; with QR_MODE_8 as the hint the
  // library splits it into numeric, alphanumeric and byte segments for the shortest code.
  errno = 0;
  // The last argument keeps the text case-sensitive; without it lower-case letters would be
  // encoded as capitals and the key in the link would change.
  QrCode code = (*library)->encode_string(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) {
    // `errno` was cleared just before the call, so a value left by earlier code can't be mistaken
    // for the library's answer.
    if (errno == ERANGE) {
      return fail("The pairing link is too long for a QR code");
    }
    return fail(Error::from_errno("Couldn't make the QR code"));
  }
  return code;
}

}  // namespace

[[nodiscard]] Result<std::string> qr_code_terminal(std::string_view text) {
  auto encoded = qr_code(text);
  if (!encoded) {
    return fail(encoded.error());
  }
  const QRcode& code = **encoded;
  const int modules = code.width + 2 * kQrQuietZone;
  // Takes positions in the drawing with its quiet zone and shifts them back to the code's own.
  // Whatever falls outside the code is light, which draws the margin without a case of its own.
  // Only the lowest bit of a module's byte is its colour; the others carry other information.
  const auto dark = [&](int row, int column) {
    row -= kQrQuietZone;
    column -= kQrQuietZone;
    return row >= 0 && row < code.width && column >= 0 && column < code.width &&
           (code.data[static_cast<std::ptrdiff_t>(row) * code.width + column] & 1) != 0;
  };
  std::string drawn;
  // A QR code's width is odd, so the last pair is only half there: width 21 gives 29 rows, and the
  // final step asks for rows 28 and 29. `dark` answers light for row 29.
  for (int row = 0; row < modules; row += 2) {
    // Black on bright white, so a dark terminal theme does not turn the code negative.
    drawn += "\x1b[30;107m";
    for (int column = 0; column < modules; ++column) {
      // One character cell shows two modules, one above the other: both dark is a full block, one
      // dark is the upper or lower half, and none is a space that shows the white background.
      const bool top = dark(row, column);
      const bool bottom = dark(row + 1, column);
      drawn += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    drawn += "\x1b[0m\n";
  }
  return drawn;
}

[[nodiscard]] Result<std::string> qr_code_svg(std::string_view text) {
  auto encoded = qr_code(text);
  if (!encoded) {
    return fail(encoded.error());
  }
  const QrCode& code = *encoded;

  const int modules = code->width + 2 * kQrQuietZone;
  // Division rounded up, so the image is never narrower than the minimum. A code 21 wide has 29
  // modules across: (280 + 28) / 29 = 10 pixels each, and the image is 290 wide. Whole pixels keep
  // the edges sharp.
  const int module_pixels = std::max(1, (kQrMinimumPixels + modules - 1) / modules);
  const int size = modules * module_pixels;
  std::string path;
  // One rectangle per run of dark modules in a row keeps the file small.
  for (int row = 0; row < code->width; ++row) {
    const unsigned char* line = code->data + static_cast<std::ptrdiff_t>(row) * code->width;
    // The header has no step because the body moves `column` itself: by one over a light module,
    // or to the end of a dark run.
    for (int column = 0; column < code->width;) {
      if ((line[column] & 1) == 0) {
        ++column;
        continue;
      }
      int end = column;
      while (end < code->width && (line[end] & 1) != 0) {
        ++end;
      }
      // Draws right, down, back left and closes. Seven dark modules at row 0, column 0 with
      // 10-pixel modules give M40,40h70v10h-70z, where 40 is the quiet zone of 4 modules.
      path += fmt::format("M{},{}h{}v{}h-{}z", (column + kQrQuietZone) * module_pixels,
                          (row + kQrQuietZone) * module_pixels, (end - column) * module_pixels,
                          module_pixels, (end - column) * module_pixels);
      column = end;
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{1}\"/></svg>",
      size, path);
}

std::string escape_html(std::string_view text) {
  std::string escaped(text);
  // The ampersand first, so the entities added after it stay as they are.
  const auto replace_all = [&escaped](char from, std::string_view to) {
    // The search goes on behind the inserted text. Starting again at `at` would find the "&" of
    // "&amp;" itself and never end.
    for (std::size_t at = escaped.find(from); at != std::string::npos;
         at = escaped.find(from, at + to.size())) {
      escaped.replace(at, 1, to);
    }
  };
  replace_all('&', "&amp;");
  // With "&" already done, "a<b&c" has become "a<b&amp;c" and now turns into "a&lt;b&amp;c". In
  // the other order the "&" of "&lt;" would be escaped a second time.
  replace_all('<', "&lt;");
  replace_all('"', "&quot;");
  return escaped;
}

std::string phone_page_html(std::string_view svg, std::string_view link) {
  return page(fmt::format(
      "<h1>Control Kelo from your phone</h1>\n"
      "<p>Scan with the phone's camera, then add the page to your home screen.</p>\n"
      "<div class=\"qr\">{}</div>\n"
      "<p class=\"secondary\">Works from anywhere with internet. Messages are end-to-end "
      "encrypted; the key never leaves the link.</p>\n"
      "<p class=\"secondary\">Anyone with this code can control this laptop. Turn phone control "
      "off in Kelo's menu to cancel it.</p>\n"
      "<div class=\"link\">{}</div>\n",
      svg, link));
}

std::string setup_page_html(const std::filesystem::path& remote_file,
                            const std::optional<std::filesystem::path>& panel_file) {
  // Without a known panel file this is empty and the paragraph drops out of the page. The path is
  // escaped because a file name may hold "<" or "&".
  const std::string where = panel_file ? fmt::format(
                                             "<p class=\"secondary\">On this machine it is "
                                             "<code>{}</code>.</p>\n",
                                             escape_html(panel_file->string()))
                                       : std::string();
  return page(fmt::format(
      "<h1>One step left</h1>\n"
      "<p>The phone panel is a single web page, <code>panel.html</code>, shipped next to Kelo. "
      "Put it on any https address (the Kelo website, GitHub Pages, Netlify…), then add that "
      "address as <code>\"panelUrl\"</code> in <code>{}</code>, and choose Phone control "
      "again.</p>\n{}<p>Or, in a terminal: <code>kelo phone page "
      "&lt;https-address&gt;</code></p>\n",
      escape_html(remote_file.string()), where));
}

// The installed copy wins over the one in the source tree. An error while looking, such as a
// folder that can't be read, counts as "no file here" and the search goes on.
std::optional<std::filesystem::path> shipped_panel_file() {
  std::error_code error;
  if (const auto folder = program_folder()) {
    const auto installed = *folder / ".." / "share" / "kelo" / "panel.html";
    if (std::filesystem::is_regular_file(installed, error)) {
      // Only tidies the text for display: /usr/bin/../share/kelo/panel.html becomes
      // /usr/share/kelo/panel.html. The check above used the path as built, so symbolic links were
      // followed there.
      return installed.lexically_normal();
    }
  }
  // KELO_SOURCE_TREE is fixed when the program is built, so this finds the page only where that
  // tree still exists.
  const auto in_source = std::filesystem::path(KELO_SOURCE_TREE) / "web" / "panel.html";
  if (std::filesystem::is_regular_file(in_source, error)) {
    return in_source;
  }
  return std::nullopt;
}

}  // namespace kelo
