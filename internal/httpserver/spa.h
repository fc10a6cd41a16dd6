// The Control Room: a single-page application compiled into the program
// and served at the site root.
#pragma once

#include <utility>

#include "internal/embed/tree.h"
#include "internal/httpcore/http.h"

namespace selvarinth::httpserver {

// The handler over `ui` (a tree holding "index.html" and "assets/"), and
// whether the web UI is present at all (false without "index.html").
// Paths naming no file: with a "." they get 404 "404 page not found",
// without one they get "index.html" (the application's own routes), and so
// do paths naming a folder (no listings).
// `ui` must outlive the handler.
std::pair<httpcore::Handler, bool> spaHandler(const embed::Tree& ui);

// Content type for a file name by its extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace selvarinth::httpserver
