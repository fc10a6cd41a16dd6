// Reading a tenant id the way uploads name it in their "tenant_id"
// metadata. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace selvarinth::tus {

// The canonical 36-character lower-case form of a UUID written as
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case), as 32 hex digits,
// braced "{...}" or as "urn:uuid:..."; nothing for anything else.
std::optional<std::string> CanonicalUUID(std::string_view text);

}  // namespace selvarinth::tus
