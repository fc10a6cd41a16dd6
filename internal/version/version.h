#pragma once

#include <string>

namespace selvarinth::version {

// The build's version text: the one given at build time
// (-DSELVARINTH_VERSION=...) when not blank, else the VERSION file's.
std::string Version();

}  // namespace selvarinth::version
