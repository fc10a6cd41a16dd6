/*
 * Picks the version text: the linked-in value when it has any non-blank content, else the default
 * text, each trimmed of surrounding whitespace.
 */
#include "internal/version/version.h"

#include <string_view>

namespace selvarinth::version {

namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // All-blank input gives an empty view, which makes Version fall back.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string Version() {
  std::string_view linked = Trim(SELVARINTH_LINKED_VERSION);
  if (!linked.empty()) return std::string(linked);
  return std::string(Trim(SELVARINTH_DEFAULT_VERSION_TEXT));
}

}  // namespace selvarinth::version
