// The typed commands of Client: argument building and reply shapes.
#include <chrono>

#include "internal/redis/client.h"

namespace selvarinth::redis {

namespace {

// Truncates to whole milliseconds. With at_least_one, a positive duration under 1 ms (e.g. 400 µs)
// gives "1" instead of "0", so a short PX or BLOCK is never sent as 0, which Redis rejects for PX
// and reads as "wait forever" for BLOCK.
std::string Millis(Duration d, bool at_least_one) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (at_least_one && ms == 0 && d > Duration::zero()) ms = 1;
  return std::to_string(ms);
}

// A transport error passes through unchanged; any reply kind other than Integer, a server error
// reply included, goes to UnexpectedReply.
Result<std::int64_t> IntegerReply(std::string_view command, Result<Reply> r) {
  if (!r.ok()) return r.error();
  if (r->kind != Reply::Kind::Integer) return UnexpectedReply(command, *r);
  return r->integer;
}

// Any Status reply counts as success; its text is not compared with "OK", so PING's status reply
// also passes.
Error OKReply(std::string_view command, Result<Reply> r) {
  if (!r.ok()) return r.error();
  if (r->kind != Reply::Kind::Status) return UnexpectedReply(command, *r);
  return Error();
}

// [id, [field, value, ...]]; a nil field list (an entry deleted meanwhile)
// gives an entry without fields.
Result<XMessage> ToMessage(std::string_view command, const Reply& r) {
  // The id must be text and each field name must be text, or the whole entry fails; a value that
  // is not text is stored as an empty string. For example, ["1-0", ["a","1","b","2"]] gives values
  // (a,1),(b,2) in server order, and an odd-length field list is rejected.
  if (!r.IsArray() || r.elements.size() != 2 || !r.elements[0].Text()) return UnexpectedReply(command, r);
  XMessage m;
  m.id = r.elements[0].str;
  const Reply& fields = r.elements[1];
  if (fields.IsNil()) return m;
  if (!fields.IsArray() || fields.elements.size() % 2 != 0) return UnexpectedReply(command, fields);
  for (std::size_t i = 0; i < fields.elements.size(); i += 2) {
    const Reply& f = fields.elements[i];
    const Reply& v = fields.elements[i + 1];
    if (!f.Text()) return UnexpectedReply(command, f);
    m.values.emplace_back(f.str, v.Text() ? std::string(*v.Text()) : std::string());
  }
  return m;
}

Result<std::vector<XMessage>> ToMessages(std::string_view command, const Reply& r) {
  // One malformed entry fails the whole list and drops the messages already parsed; the reserve
  // counts nil elements too.
  if (!r.IsArray()) return UnexpectedReply(command, r);
  std::vector<XMessage> out;
  out.reserve(r.elements.size());
  for (const Reply& e : r.elements) {
    if (e.IsNil()) continue;  // an id the stream no longer holds
    auto m = ToMessage(command, e);
    if (!m.ok()) return m.error();
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

// Linear scan that returns the first pair whose field matches, so a repeated field yields its
// earliest value. The view points into `values` and stays valid only while this message is alive
// and unchanged.
std::optional<std::string_view> XMessage::Value(std::string_view field) const {
  for (const auto& [f, v] : values) {
    if (f == field) return std::string_view(v);
  }
  return std::nullopt;
}

Error Client::Ping(const Context& ctx) { return OKReply("PING", Do(ctx, {"PING"})); }

Error Client::Set(const Context& ctx, const std::string& key, const std::string& value, Duration expiry) {
  // A positive expiry adds PX in milliseconds, rounded up from below 1 ms. A zero or negative
  // expiry sends a plain SET with no expiry.
  if (expiry > Duration::zero()) return OKReply("SET", Do(ctx, {"SET", key, value, "PX", Millis(expiry, true)}));
  return OKReply("SET", Do(ctx, {"SET", key, value}));
}

Result<std::optional<std::string>> Client::Get(const Context& ctx, const std::string& key) {
  auto r = Do(ctx, {"GET", key});
  if (!r.ok()) return r.error();
  // Nil is checked before the kind, so a missing key gives an empty optional rather than an
  // unexpected-reply error.
  if (r->IsNil()) return std::optional<std::string>();
  if (r->kind != Reply::Kind::Bulk) return UnexpectedReply("GET", *r);
  return std::optional<std::string>(std::move(r->str));
}

// Keys follow DEL in the given order; the integer reply is the number of keys the server removed.
Result<std::int64_t> Client::Del(const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  return IntegerReply("DEL", Do(ctx, args));
}

Error Client::XGroupCreateMkStream(const Context& ctx, const std::string& stream, const std::string& group,
                                   const std::string& start) {
  // MKSTREAM creates the stream when it is absent. If the group already exists, the server sends
  // an error reply, and OKReply turns that into an UnexpectedReply error.
  return OKReply("XGROUP CREATE", Do(ctx, {"XGROUP", "CREATE", stream, group, start, "MKSTREAM"}));
}

Result<std::string> Client::XAdd(const Context& ctx, const std::string& stream,
                                 const std::vector<std::pair<std::string, std::string>>& values) {
  // "*" lets the server choose the entry id; the Bulk reply carrying that id is returned.
  // Field/value pairs go out in vector order.
  std::vector<std::string> args{"XADD", stream, "*"};
  for (const auto& [f, v] : values) {
    args.push_back(f);
    args.push_back(v);
  }
  auto r = Do(ctx, args);
  if (!r.ok()) return r.error();
  if (r->kind != Reply::Kind::Bulk) return UnexpectedReply("XADD", *r);
  return std::move(r->str);
}

Result<std::vector<XStream>> Client::XReadGroup(const Context& ctx, const XReadGroupArgs& a) {
  // The order matters: options come before STREAMS, then every stream name, then every id, so
  // ids[i] belongs to streams[i] and the two lists must be the same length.
  std::vector<std::string> args{"XREADGROUP", "GROUP", a.group, a.consumer};
  // A count of zero or less omits COUNT.
  if (a.count > 0) {
    args.push_back("COUNT");
    args.push_back(std::to_string(a.count));
  }
  if (a.block) {
    args.push_back("BLOCK");
    args.push_back(Millis(*a.block, true));
  }
  if (a.noack) args.push_back("NOACK");
  args.push_back("STREAMS");
  args.insert(args.end(), a.streams.begin(), a.streams.end());
  args.insert(args.end(), a.ids.begin(), a.ids.end());

  // Only a blocking read goes through DoBlocking, which is handed the block duration as well.
  auto r = a.block ? DoBlocking(ctx, args, *a.block) : Do(ctx, args);
  if (!r.ok()) return r.error();
  std::vector<XStream> out;
  // A nil reply is how the server ends a BLOCK with nothing new, so it gives an empty result, not
  // an error.
  if (r->IsNil()) return out;
  if (!r->IsArray()) return UnexpectedReply("XREADGROUP", *r);
  for (const Reply& s : r->elements) {
    // Each element must be [stream name, entries]; any other shape fails the whole read.
    if (!s.IsArray() || s.elements.size() != 2 || !s.elements[0].Text()) return UnexpectedReply("XREADGROUP", s);
    auto messages = ToMessages("XREADGROUP", s.elements[1]);
    if (!messages.ok()) return messages.error();
    out.push_back(XStream{s.elements[0].str, std::move(*messages)});
  }
  return out;
}

Result<std::int64_t> Client::XAck(const Context& ctx, const std::string& stream, const std::string& group,
                                  const std::vector<std::string>& ids) {
  std::vector<std::string> args{"XACK", stream, group};
  args.insert(args.end(), ids.begin(), ids.end());
  // The integer reply is the number of ids the server acknowledged; ids that were not pending are
  // not counted.
  return IntegerReply("XACK", Do(ctx, args));
}

Result<std::vector<XPendingEntry>> Client::XPendingExt(const Context& ctx, const XPendingExtArgs& a) {
  // Builds the extended XPENDING form. IDLE is sent only when positive and is truncated, not
  // rounded up, so 1.9 ms becomes IDLE 1. start, end and count are always sent, and the consumer
  // filter is appended last only when non-empty.
  std::vector<std::string> args{"XPENDING", a.stream, a.group};
  if (a.idle > Duration::zero()) {
    args.push_back("IDLE");
    args.push_back(Millis(a.idle, false));
  }
  args.push_back(a.start);
  args.push_back(a.end);
  args.push_back(std::to_string(a.count));
  if (!a.consumer.empty()) args.push_back(a.consumer);

  auto r = Do(ctx, args);
  if (!r.ok()) return r.error();
  if (!r->IsArray()) return UnexpectedReply("XPENDING", *r);
  std::vector<XPendingEntry> out;
  out.reserve(r->elements.size());
  for (const Reply& e : r->elements) {
    const auto& f = e.elements;
    // Each entry must be [id, consumer, idle milliseconds, delivery count], with two text fields
    // followed by two integers, or the whole call fails.
    if (!e.IsArray() || f.size() != 4 || !f[0].Text() || !f[1].Text() || f[2].kind != Reply::Kind::Integer ||
        f[3].kind != Reply::Kind::Integer) {
      return UnexpectedReply("XPENDING", e);
    }
    out.push_back(XPendingEntry{f[0].str, f[1].str, std::chrono::milliseconds(f[2].integer), f[3].integer});
  }
  return out;
}

Result<std::vector<XMessage>> Client::XClaim(const Context& ctx, const XClaimArgs& a) {
  // min_idle is truncated to whole milliseconds; claimed entries come back in server order, and
  // ToMessages skips nil entries.
  std::vector<std::string> args{"XCLAIM", a.stream, a.group, a.consumer, Millis(a.min_idle, false)};
  args.insert(args.end(), a.ids.begin(), a.ids.end());
  auto r = Do(ctx, args);
  if (!r.ok()) return r.error();
  return ToMessages("XCLAIM", *r);
}

Result<std::int64_t> Client::Publish(const Context& ctx, const std::string& channel, const std::string& message) {
  // The integer reply is the number of subscribers that received the message.
  return IntegerReply("PUBLISH", Do(ctx, {"PUBLISH", channel, message}));
}

}  // namespace selvarinth::redis
