/*
 * Serves the embedded single-page application. The handler maps a request path to a file in the
 * tree and falls back to index.html for the application's own routes and for folders. It takes the
 * content type from the served name's extension through contentTypeFor.
 */
#include "internal/httpserver/spa.h"

#include "internal/httpcore/router.h"

namespace selvarinth::httpserver {

std::string_view contentTypeFor(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".map", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},          {".webmanifest", "application/manifest+json"},
  };
  // The extension runs from the last dot, so "archive.tar.gz" is looked up as ".gz". A name with
  // no dot, or with an extension not in the table, gets application/octet-stream.
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& t : kTypes) {
      if (httpcore::EqualFold(t.ext, ext)) return t.type;
    }
  }
  return "application/octet-stream";
}

std::pair<httpcore::Handler, bool> spaHandler(const embed::Tree& ui) {
  // Without index.html there is nothing to fall back to, so the caller gets no handler and false.
  if (!ui.Find("index.html")) return {nullptr, false};
  auto handler = [&ui](httpcore::ResponseWriter& w, httpcore::Request& r) {
    std::string_view name = r.path;
    // Tree names carry no leading slash: "/assets/app.js" is looked up as "assets/app.js".
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::optional<std::string_view> file;
    if (name.empty() || name == "index.html") {
      name = "index.html";
      file = ui.Find(name);
    } else {
      file = ui.Find(name);
      if (!file && !ui.IsFolder(name)) {
        // A dotted name counts as a missing asset, so "/assets/gone.v2.css" answers 404 rather
        // than the page.
        if (name.find('.') != std::string_view::npos) {
          httpcore::NotFound(w, r);
          return;
        }
        name = "index.html";  // a route of the application itself
        file = ui.Find(name);
      }
    }
    if (!file) {  // a folder: no listings; the application may route it
      name = "index.html";
      file = ui.Find(name);
    }
    // The type follows `name`, which is index.html on every fallback, so those answers are
    // text/html.
    w.Header().Set("Content-Type", contentTypeFor(name));
    // Built assets carry a content hash in their names; the page itself
    // must be revalidated so a new build is picked up.
    w.Header().Set("Cache-Control", name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    (void)w.Write(*file);
  };
  return {handler, true};
}

}  // namespace selvarinth::httpserver
