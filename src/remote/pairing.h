#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote_record.h"
#include "util/result.h"

namespace kelo {

/// The phone page address a build was configured with (empty unless the build set one).
std::string_view default_panel_url();

/// Why `address` can't be the phone page address: it must be `https://` (`http://` only for a
/// loopback host, for testing) and hold no white space, control character or "#" (the pairing
/// link adds its own). None when it can.
std::optional<std::string> refused_page_address(std::string_view address);

/// "<panelUrl>#k=<key>", and "&s=<percent-encoded server>" unless `server` is the default relay.
std::string pairing_link(const RemoteRecord& record);

/// `text` as a QR code (error correction M, the smallest version, segments chosen for the
/// shortest code), drawn as SVG: black modules on white, a quiet zone of 4 modules, each
/// module ceil(280 / modules across) pixels.
[[nodiscard]] Result<std::string> qr_code_svg(std::string_view text);

/// `text` as the same QR code for a terminal: two rows of modules per line in Unicode half
/// blocks, dark modules black on white whatever the terminal's own colours (ANSI colours, reset
/// at the end of each line), with a quiet zone of 4 modules. Every line ends in a newline.
[[nodiscard]] Result<std::string> qr_code_terminal(std::string_view text);

/// `&` → "&amp;", then `<` → "&lt;", then `"` → "&quot;".
std::string escape_html(std::string_view text);

/// The pairing page with the QR code and the link.
std::string phone_page_html(std::string_view svg, std::string_view link);
/// The page shown when there is no phone page address or key: where to put `panel.html`, and
/// the path of `remote.json` to add its address to. `panel_file` is where the shipped page
/// lies on this machine, when it was found.
std::string setup_page_html(const std::filesystem::path& remote_file,
                            const std::optional<std::filesystem::path>& panel_file);

/// Where the shipped `panel.html` lies: installed beside the program (`../share/kelo`), else in
/// the source tree this build came from; none when neither exists.
std::optional<std::filesystem::path> shipped_panel_file();

}  // namespace kelo
