// Reading JSON request bodies the way the API promises: only the first
// JSON value counts, unknown members are ignored, member names match
// without regard to letter case (an exact match wins), and a member of the
// wrong type is an error. Absent and null members read as nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace selvarinth::json {

class Object {
 public:
  Result<std::optional<std::string>> String(std::string_view name) const;
  Result<std::optional<std::int64_t>> Int(std::string_view name) const;
  Result<std::optional<bool>> Bool(std::string_view name) const;
  Result<std::optional<std::vector<std::string>>> Strings(std::string_view name) const;
  // The member re-encoded as compact JSON (objects keep their member order).
  std::optional<std::string> Raw(std::string_view name) const;

  struct Impl;

 private:
  friend Result<Object> ParseObject(std::string_view text);
  std::shared_ptr<const Impl> impl_;
};

// Parses the first JSON value of `text`; it must be an object (a null
// reads as an empty object). Whatever follows the first value is ignored.
Result<Object> ParseObject(std::string_view text);

}  // namespace selvarinth::json
