#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo {

using Json = nlohmann::ordered_json;

/// Whether a key given twice in one object makes a document invalid.
enum class DuplicateKeys { allow, reject };

/// Parses JSON text. Never throws: malformed text (and, with `DuplicateKeys::reject`, an
/// object that names a key twice) gives an absent value. With `allow` the last value wins.
std::optional<Json> parse_json(std::string_view text,
                               DuplicateKeys duplicates = DuplicateKeys::allow);

/// What becomes of an object that names a key twice.
enum class RepeatedKey {
  keep,            ///< the object stays, with the last value
  drop_object,     ///< the object is left out of the array or object that holds it
  refuse_document  ///< the whole text reads as absent
};
/// Decides for each key an object names again: `depth` is 0 for the document's own object, 1
/// for an object inside it, and so on.
using RepeatedKeyRule = std::function<RepeatedKey(std::size_t depth, std::string_view key)>;

/// Parses JSON text as `parse_json` above does, with `rule` deciding about each object that
/// names a key twice.
std::optional<Json> parse_json(std::string_view text, const RepeatedKeyRule& rule);

/// Reads and parses a state file. Missing, unreadable or broken files read as absent; callers
/// treat that as "empty" and replace the file at their next change.
std::optional<Json> read_json_file(const std::filesystem::path& path,
                                   DuplicateKeys duplicates = DuplicateKeys::allow);

/// The state-file text of a value: pretty-printed with two-space indentation, keys in their
/// insertion order. Strings that are not valid UTF-8 are written with replacement characters
/// instead of failing.
std::string json_text(const Json& value);

/// Writes a state file with the atomic write.
[[nodiscard]] Result<void> write_json_file(const std::filesystem::path& path, const Json& value);

/// The member `key` of `object`; null when `object` is not an object or has no such member.
const Json* json_member(const Json& object, std::string_view key);

/// Typed readers for one member of a JSON object: absent when the key is missing or the value
/// has the wrong type.
std::optional<bool> json_bool(const Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);
/// A finite JSON number (integer or floating point) as a double.
std::optional<double> json_number(const Json& object, std::string_view key);
/// A JSON number that is a whole value in [0, 2^64 - 1]; fractions and negatives are absent.
std::optional<std::uint64_t> json_unsigned(const Json& object, std::string_view key);

}  // namespace kelo
