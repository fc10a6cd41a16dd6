/*
 * Checks the UUID normaliser against a table of inputs, each paired with the canonical text or
 * with nothing.
 */
#include "internal/tus/uuid.h"

#include <gtest/gtest.h>

namespace selvarinth::tus {
namespace {

TEST(CanonicalUUID, AcceptedFormsAndRefusals) {
  const std::string canon = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Each accepted spelling, in either case, maps to the same string; refusals cover wrong lengths,
  // a misplaced dash, a non-hex digit, a wrapper around undashed digits, other brackets, and
  // spaces before or in place of the dashes.
  const Case cases[] = {
      {canon, canon},
      {"6F1C2A8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B", canon},
      {"6f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5b", canon},
      {"{6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}", canon},
      {"urn:uuid:6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", canon},
      {"URN:UUID:6F1C2A8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B", canon},
      {"", std::nullopt},
      {"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5", std::nullopt},     // one digit short
      {"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5bb", std::nullopt},   // one too many
      {"6f1c2a8e3-b4d-4e5f-8a9b-0c1d2e3f4a5b", std::nullopt},    // dash misplaced
      {"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5g", std::nullopt},    // not hex
      {"{6f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5b}", std::nullopt},      // braces need dashes
      {"urn:uuid:6f1c2a8e3b4d4e5f8a9b0c1d2e3f4a5b", std::nullopt},
      {"(6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b)", std::nullopt},
      {" 6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", std::nullopt},
      {"6f1c2a8e 3b4d 4e5f 8a9b 0c1d2e3f4a5b", std::nullopt},
  };
  // Streaming the input names the failing row.
  for (const auto& c : cases) EXPECT_EQ(CanonicalUUID(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace selvarinth::tus
