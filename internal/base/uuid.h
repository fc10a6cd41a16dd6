#pragma once

#include <string>

namespace selvarinth {

// A random (version 4) UUID in its canonical 36-character lower-case form,
// from the operating system's secure random source.
std::string NewUUIDv4();

}  // namespace selvarinth
