#pragma once

#include <qrencode.h>

#include <memory>

#include "util/result.h"

namespace kelo {

/// Owns one QR code made by libqrencode; freed exactly once. Move-only.
struct QrCodeFree {
  void (*free)(QRcode*) = nullptr;
  void operator()(QRcode* code) const { free(code); }
};
using QrCode = std::unique_ptr<QRcode, QrCodeFree>;

/// libqrencode, opened at run time the first time a pairing code is drawn: most people never
/// pair a phone, and kelo-app at rest need not map it. The functions Kelo calls are looked up
/// by name and keep libqrencode's own types.
class QrLibrary {
 public:
  /// Opens libqrencode, once for the process. Every later call gives the same library, or the
  /// same error sentence. Safe from any thread.
  [[nodiscard]] static Result<const QrLibrary*> get();

  /// `QRcode_encodeString`, its result owned: null (with errno set) when no code was made.
  [[nodiscard]] QrCode encode_string(const char* text, int version, QRecLevel level,
                                     QRencodeMode hint, int case_sensitive) const {
    return QrCode(encode_string_(text, version, level, hint, case_sensitive), QrCodeFree{free_});
  }

 private:
  friend class QrLoader;

  decltype(&::QRcode_encodeString) encode_string_ = nullptr;
  decltype(&::QRcode_free) free_ = nullptr;
};

}  // namespace kelo
