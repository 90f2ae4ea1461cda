#include "util/qr_library.h"

#include <string>

#include "util/shared_library.h"

namespace kelo {

/// Opens the library and fills in a QrLibrary; kept apart so that the table's function
/// pointers are written in one place only.
class QrLoader {
 public:
  [[nodiscard]] static Result<const QrLibrary*> load() {
    auto opened = open_shared_library("libqrencode.so.4", "libqrencode");
    if (!opened) {
      return fail(opened.error());
    }
    void* handle = *opened;
    // Kept for the life of the process, like the handle: codes may be drawn until the end.
    static QrLibrary library;
    if (!find_function(handle, "QRcode_encodeString", library.encode_string_) ||
        !find_function(handle, "QRcode_free", library.free_)) {
      return fail(unusable_library(handle, "libqrencode"));
    }
    return &library;
  }
};

[[nodiscard]] Result<const QrLibrary*> QrLibrary::get() {
  // A function-local static is made once, even when threads ask at the same moment.
  static const Result<const QrLibrary*> loaded = QrLoader::load();
  return loaded;
}

}  // namespace kelo
