/*
 * Wraps a parsed boost::json object behind typed getters. Each getter looks up a member through
 * Impl::Find, which tries an exact name and then an ASCII case-insensitive one. An absent or null
 * member reads as an empty optional, and a member of the wrong type becomes an error. ParseObject
 * is the only way to build an Object with content.
 */
#include "internal/json/reader.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include <limits>

namespace selvarinth::json {

struct Object::Impl {
  boost::json::object obj;

  // The exact lookup goes first. Only when it misses does a linear scan compare names of equal
  // length with ASCII letters folded, and the first such member in object order wins. Example: a
  // lookup of "email" in {"Email":..} misses the exact find and matches "Email" in the scan.
  const boost::json::value* Find(std::string_view name) const {
    if (auto it = obj.find(name); it != obj.end()) return &it->value();
    for (const auto& kv : obj) {
      std::string_view key = kv.key();
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size() && same; ++i) {
        char a = key[i], b = name[i];
        // Only A-Z are folded, so bytes outside ASCII must match exactly.
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        same = a == b;
      }
      if (same) return &kv.value();
    }
    return nullptr;
  }
};

namespace {

Error TypeError(std::string_view name, std::string_view want) {
  return Errorf("json: member {:?} is not {}", name, want);
}

}  // namespace

Result<std::optional<std::string>> Object::String(std::string_view name) const {
  const auto* v = impl_->Find(name);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return TypeError(name, "a string");
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<std::int64_t>> Object::Int(std::string_view name) const {
  const auto* v = impl_->Find(name);
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  if (v->is_int64()) return std::optional<std::int64_t>(v->get_int64());
  // A large positive number can parse as uint64; it is accepted only when it fits in int64. A
  // number written with a fraction or an exponent parses as a double and is refused.
  if (v->is_uint64() && v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::optional<std::int64_t>(std::int64_t(v->get_uint64()));
  }
  return TypeError(name, "an integer");
}

Result<std::optional<bool>> Object::Bool(std::string_view name) const {
  const auto* v = impl_->Find(name);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_bool()) return TypeError(name, "a boolean");
  return std::optional<bool>(v->get_bool());
}

Result<std::optional<std::vector<std::string>>> Object::Strings(std::string_view name) const {
  const auto* v = impl_->Find(name);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return TypeError(name, "an array of strings");
  std::vector<std::string> out;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return TypeError(name, "an array of strings");
    out.emplace_back(item.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::optional<std::string> Object::Raw(std::string_view name) const {
  const auto* v = impl_->Find(name);
  // Unlike the typed getters, Raw returns a null member as "null" and returns nothing only when
  // the member is absent.
  if (!v) return std::nullopt;
  return boost::json::serialize(*v);
}

Result<Object> ParseObject(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops once the first complete value is parsed, which is why trailing text is
  // ignored. finish is called only when that value is still incomplete, so truncated or empty
  // input ends in an error.
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Errorf("json: {}", ec.message());
  boost::json::value v = p.release();
  auto impl = std::make_shared<Object::Impl>();
  // A top-level null leaves impl->obj empty, so every lookup reads as absent.
  if (v.is_object()) impl->obj = std::move(v.get_object());
  else if (!v.is_null()) return Error::New("json: value is not an object");
  Object o;
  o.impl_ = std::move(impl);
  return o;
}

}  // namespace selvarinth::json
