/*
 * Implements the storage Backend over an S3-compatible HTTP API. Each operation builds a
 * SigV4-signed HttpRequest through Build, runs it on a Transfer drawn from the backend's shared
 * HandlePool, and turns error replies into Errors through ParseReply and ReplyError. Small XML
 * replies are read whole, capped at kDocumentLimit, and searched with plain text helpers instead
 * of a parser. Put sends a known size up to 5 GiB as one streamed PUT; anything else goes to
 * PutParts, which buffers one part at a time and falls back to a single PUT when the stream is
 * shorter than the first part. Get returns an S3Reader that owns the running Transfer, so the body
 * streams as the caller reads, and NewS3WithOptions validates its inputs and fixes path or
 * virtual-host addressing once.
 */
#include "internal/storage/s3.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/storage/sigv4.h"
#include "internal/storage/transfer.h"

namespace selvarinth::storage {
namespace {

using Addressing = S3Options::Addressing;

// S3 takes at most 5 GiB in one PUT; larger known sizes go in parts.
constexpr std::int64_t kMaxSinglePut = std::int64_t{5} << 30;
// Part numbers run from 1 to kMaxParts; after the last part UploadParts probes for one more byte
// and fails if the stream goes on.
constexpr int kMaxParts = 10000;
// Cap handed to Transfer::Finish for every reply read whole: error documents, listings, and the
// multipart init and completion replies.
constexpr std::size_t kDocumentLimit = 16 << 20;  // XML replies we parse
// Bound on the abort request sent after a failed multipart upload; that request runs on a fresh
// context, so it still goes out when the caller's context is cancelled.
constexpr auto kAbortTimeout = std::chrono::seconds(30);
// Seven days in seconds; PresignGet also rejects anything under one second.
constexpr std::int64_t kMaxPresignSeconds = 7 * 24 * 3600;

// 8 MiB for the first 1000 parts, doubling every 1000 parts up to 512 MiB:
// small uploads buffer little, and 10000 parts still reach terabytes.
std::size_t PartSize(int part_number) {
  // The shift is (part_number - 1) / 1000 clamped to 6: parts 1..1000 are 8 MiB, part 1001 is 16
  // MiB, and part 6001 onward is 8 MiB << 6 = 512 MiB, so 10000 full parts hold 2,552,000 MiB.
  return std::size_t{8 << 20} << std::min((part_number - 1) / 1000, 6);
}

// ---- XML replies: S3 documents are flat enough for plain text search.

std::string XmlUnescape(std::string_view s) {
  // Decodes the five named entities and decimal or hex character references into UTF-8; an unknown
  // name, a malformed reference or a code point above 0x10FFFF is copied through unchanged, '&'
  // and ';' included.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    // A '&' with no later ';' cannot open an entity, so the rest of the input is copied as it is
    // and decoding stops.
    std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    // ent is the text between '&' and ';', for example "#x41" for "&#x41;".
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (ent.size() > 1 && ent[0] == '#') {
      unsigned long cp = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      // A reference needs at least one digit, so "&#;" and "&#x;" fail here and are copied
      // through.
      bool ok = ent.size() > (hex ? 2u : 1u);
      for (char c : ent.substr(hex ? 2 : 1)) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : hex && std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10)
                                                                      : -1;
        // Checking the bound before each multiply stops long digit runs early and keeps cp far
        // below the range of unsigned long.
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        // For "&#x41;" the digits 4 and 1 give 4 * 16 + 1 = 65, which is under 0x80 and becomes
        // the single byte 0x41.
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      }
      if (!ok || cp > 0x10FFFF) {
        out.append(s.substr(i, semi - i + 1));
      } else if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    // Resumes at the ';'; the loop's ++i then steps past it.
    i = semi;
  }
  return out;
}

// Escapes only '&', '<', '>' and '"'. It is used on ETags placed in element text, where an
// apostrophe needs no escape.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The raw content of the next <tag>...</tag> at or after *pos (which moves
// past it); an empty element <tag/> counts as "".
std::optional<std::string_view> XmlElement(std::string_view xml, std::string_view tag, std::size_t* pos) {
  // A match on "<tag" counts only when '>', ' ' or '/' follows, so a search for Key skips
  // <KeyCount>; a rejected candidate restarts the search just past it.
  std::string open = "<" + std::string(tag);
  std::size_t at = *pos;
  for (;;) {
    at = xml.find(open, at);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t after = at + open.size();
    // An opening that reaches the end of the input counts as no element.
    if (after >= xml.size()) return std::nullopt;
    char c = xml[after];
    if (c == '>' || c == ' ' || c == '/') {
      std::size_t gt = xml.find('>', after);
      if (gt == std::string_view::npos) return std::nullopt;
      // A start tag ending in "/>" is an empty element: *pos moves past it and an empty view comes
      // back, which XmlText turns into "".
      if (xml[gt - 1] == '/') {
        *pos = gt + 1;
        return std::string_view();
      }
      std::string close = "</" + std::string(tag) + ">";
      // The element ends at the first following close tag of the same name; nested elements of one
      // name are not paired.
      std::size_t end = xml.find(close, gt + 1);
      if (end == std::string_view::npos) return std::nullopt;
      *pos = end + close.size();
      // The content is returned raw, entities still escaped; callers unescape through XmlText.
      return xml.substr(gt + 1, end - gt - 1);
    }
    at = after;
  }
}

// An absent element and an empty one both give "", which is why List and PutParts treat "" as
// missing.
std::string XmlText(std::string_view xml, std::string_view tag) {
  std::size_t pos = 0;
  auto e = XmlElement(xml, tag, &pos);
  return e ? XmlUnescape(*e) : std::string();
}

// ---- Error replies.

struct Reply {
  // The HTTP status plus the Code and Message elements of an error document; both strings stay
  // empty for HEAD replies, which carry no body.
  int status = 0;
  std::string code;
  std::string message;
};

// "NoSuchBucket (status 404): The specified bucket does not exist"
Error ReplyError(const Reply& r) {
  // A reply without a Code element, such as a bare 500, is reported as "error (status 500)".
  std::string code = r.code.empty() ? "error" : r.code;
  if (r.message.empty()) return Errorf("{} (status {})", code, r.status);
  return Errorf("{} (status {}): {}", code, r.status, r.message);
}

Reply ParseReply(int status, std::string_view body) {
  return Reply{status, XmlText(body, "Code"), XmlText(body, "Message")};
}

// Any 404 counts, a missing bucket included, and so does a NoSuchKey code under any other status.
bool IsNotFound(const Reply& r) { return r.status == 404 || r.code == "NoSuchKey"; }

bool HasControl(std::string_view s) {
  // Rejects bytes below 0x20 and DEL, which could break up the header lines these values are
  // written into.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// host or host:port, host a name, an IPv4 address or a bracketed IPv6 one.
bool ValidEndpoint(std::string_view ep) {
  // host starts as the whole string; port stays empty unless ":port" follows the host.
  std::string_view host = ep, port;
  if (ep.starts_with('[')) {
    auto close = ep.find(']');
    // Rejects an unclosed bracket and the empty "[]".
    if (close == std::string_view::npos || close == 1) return false;
    host = ep.substr(1, close - 1);
    // Only hex digits, ':' and '.' are checked inside the brackets, so [::1] and forms with a
    // dotted tail pass; the address's shape is not checked further.
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
      return false;
    }
    std::string_view rest = ep.substr(close + 1);
    if (!rest.empty()) {
      // After ']' only ":port" may follow, as in "[::1]:9000".
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // Without brackets the first ':' splits host from port, so "a:b:c" gives the port "b:c", which
    // the digit check below rejects.
    auto colon = ep.find(':');
    if (colon != std::string_view::npos) {
      host = ep.substr(0, colon);
      port = ep.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        })) {
      return false;
    }
  }
  if (!port.empty()) {
    // At most five digits keeps stoi within int, and the range check then rejects "0" and "99999".
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return false;
  }
  return true;
}

// Bucket names that can stand as a DNS label in front of the endpoint.
bool DnsSafeBucket(std::string_view b, bool tls) {
  // Requires 3 to 63 characters, an alphanumeric first and last character, only lower-case
  // letters, digits, '-' and '.', and no "..": "media-01" passes, while "Media" and "my..bucket"
  // fail. With tls set, any dot fails as well.
  if (b.size() < 3 || b.size() > 63) return false;
  if (!std::isalnum(static_cast<unsigned char>(b.front())) || !std::isalnum(static_cast<unsigned char>(b.back()))) return false;
  for (char c : b) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    // Dots break the certificate's wildcard match.
    if (tls && c == '.') return false;
  }
  return b.find("..") == std::string_view::npos;
}

std::string EndpointHost(std::string_view ep) {
  // Host part of an endpoint already checked by ValidEndpoint, brackets kept: "[::1]:9000" gives
  // "[::1]" and "s3.amazonaws.com:443" gives "s3.amazonaws.com".
  if (ep.starts_with('[')) return std::string(ep.substr(0, ep.find(']') + 1));
  return std::string(ep.substr(0, ep.find(':')));
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(const std::string& text) {
  // Parses the fixed HTTP date layout with strptime and reads the fields as UTC through timegm;
  // any mismatch gives nullopt, and Stat then leaves LastModified at its default.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Unquote(std::string_view s) {
  // Strips one pair of surrounding double quotes, the form in which ETag headers arrive; any other
  // string comes back unchanged.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// A Get stream: the response body of a running transfer.
class S3Reader final : public Reader {
 public:
  // Takes a Transfer whose Start has already returned a success status; reads pass straight
  // through to it until Close.
  explicit S3Reader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // After Close the Transfer is gone, so later reads fail with this error instead of touching
    // it.
    if (!t_) return Error::New("read: stream closed");
    return t_->Read(buf, n);
  }
  Error Close() override {
    // Close only releases the Transfer, always reports success and can be called again.
    t_.reset();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

// Every field is const and set once by NewS3WithOptions; all Transfers of one backend draw their
// handles from the shared pool_.
class S3 final : public Backend {
 public:
  S3(std::string scheme, std::string endpoint, std::string bucket, sigv4::Credentials creds, bool vhost)
      : scheme_(std::move(scheme)),
        endpoint_(std::move(endpoint)),
        bucket_(std::move(bucket)),
        creds_(std::move(creds)),
        vhost_(vhost),
        pool_(std::make_shared<HandlePool>()) {}

  Error Delete(const Context& ctx, std::string_view key) override {
    if (key.empty()) return Error::New("storage: s3 delete: empty key");
    // S3 deletes missing keys without complaint; the interface reports them.
    auto info = Stat(ctx, key);
    // A Stat failure is returned as Stat gave it, so a missing key comes back as ErrNotFound and
    // no DELETE is sent.
    if (!info.ok()) return info.error();
    Transfer t(pool_, ctx);
    if (Error err = t.Start(Build("DELETE", key, {}, {}, sigv4::kEmptyPayloadHash))) return Wrap("storage: s3 delete", err);
    // The body is read on success too, so that the exchange finishes; on an error status it holds
    // the error document.
    auto body = t.Finish(kDocumentLimit);
    if (!body.ok()) return Wrap("storage: s3 delete", body.error());
    if (t.status() >= 300) return Wrap("storage: s3 delete", ReplyError(ParseReply(t.status(), *body)));
    return {};
  }

  Result<ReaderPtr> Get(const Context& ctx, std::string_view key) override {
    if (key.empty()) return Error::New("storage: s3 get: empty key");
    auto t = std::make_unique<Transfer>(pool_, ctx);
    // Start returns once the status is in, so a missing object is known
    // before the caller sees a stream.
    if (Error err = t->Start(Build("GET", key, {}, {}, sigv4::kEmptyPayloadHash))) return Wrap("storage: s3 get stat", err);
    if (t->status() >= 300) {
      // On an error status the body is read, up to the document cap, only to parse Code and
      // Message; an unreadable body still gives an error built from the status alone.
      auto body = t->Finish(kDocumentLimit);
      Reply reply = ParseReply(t->status(), body.ok() ? *body : std::string());
      if (IsNotFound(reply)) return ErrNotFound;
      return Wrap("storage: s3 get stat", ReplyError(reply));
    }
    // Ownership of the Transfer moves into the reader, so the connection stays with the returned
    // stream until Close or destruction.
    return ReaderPtr(std::make_unique<S3Reader>(std::move(t)));
  }

  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix) override {
    std::vector<std::string> keys;
    std::string token;
    for (;;) {
      // Each page is a list-type=2 listing that repeats the prefix and, after the first page,
      // sends the token from the previous reply.
      sigv4::Pairs query{{"list-type", "2"}, {"prefix", std::string(prefix)}};
      if (!token.empty()) query.emplace_back("continuation-token", token);
      // Each page gets a fresh Transfer, which is released before the next page starts.
      Transfer t(pool_, ctx);
      if (Error err = t.Start(Build("GET", std::nullopt, query, {}, sigv4::kEmptyPayloadHash))) return Wrap("storage: s3 list", err);
      auto body = t.Finish(kDocumentLimit);
      if (!body.ok()) return Wrap("storage: s3 list", body.error());
      if (t.status() >= 300) return Wrap("storage: s3 list", ReplyError(ParseReply(t.status(), *body)));
      // pos walks forward through the body, so each <Contents> element is visited once and gives
      // its unescaped <Key>.
      std::size_t pos = 0;
      while (auto contents = XmlElement(*body, "Contents", &pos)) keys.push_back(XmlText(*contents, "Key"));
      // Only the literal "true" continues; a missing IsTruncated ends the listing.
      if (XmlText(*body, "IsTruncated") != "true") break;
      std::string next = XmlText(*body, "NextContinuationToken");
      // An empty or repeated token would request the same page forever, so the listing fails
      // instead.
      if (next.empty() || next == token) return Error::New("storage: s3 list: truncated listing without a continuation token");
      token = std::move(next);
    }
    // Keys are sorted byte-wise across all pages, so the result does not depend on the server's
    // order.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  Result<std::string> PresignGet(const Context&, std::string_view key, Duration lifetime) override {
    if (key.empty()) return Error::New("storage: s3 presign: empty key");
    // The lifetime is cut to whole seconds before the check, so 500ms becomes 0 and fails, and
    // 169h is past the seven-day cap.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
    if (secs < 1 || secs > kMaxPresignSeconds) {
      return Errorf("storage: s3 presign: lifetime {} outside 1s..168h", FormatDuration(lifetime));
    }
    Target target = ObjectTarget(key);
    // With no access key the URL goes out unsigned, just as Build omits the authorization header
    // in that case.
    if (creds_.access_key.empty()) return scheme_ + "://" + target.host + target.path;
    // Only host is signed, and the unsigned-payload marker stands in for a body hash, since
    // whoever fetches the URL sends no content-hash header.
    sigv4::Request req{"GET", target.path, {}, {{"host", target.host}}, std::string(sigv4::kUnsignedPayload)};
    // The signing time is the present moment, so the URL works for secs seconds from now.
    std::string query = sigv4::PresignedQuery(creds_, req, sigv4::AmzDate(std::chrono::system_clock::now()), secs);
    return scheme_ + "://" + target.host + target.path + "?" + query;
  }

  Error Put(const Context& ctx, std::string_view key, Reader& src, std::int64_t size,
            std::string_view content_type) override {
    if (key.empty()) return Error::New("storage: s3 put: empty key");
    if (HasControl(content_type)) return Errorf("storage: s3 put: invalid content type {}", Quote(content_type));
    // Size -1 (unknown) or anything over 5 GiB goes to PutParts: a known 6 GiB is sent in parts,
    // while a known 0 goes as one empty PUT.
    Error err = size >= 0 && size <= kMaxSinglePut ? PutStream(ctx, key, src, size, content_type)
                                                   : PutParts(ctx, key, src, size, content_type);
    return Wrap("storage: s3 put", err);
  }

  Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) override {
    if (key.empty()) return Error::New("storage: s3 stat: empty key");
    Transfer t(pool_, ctx);
    if (Error err = t.Start(Build("HEAD", key, {}, {}, sigv4::kEmptyPayloadHash))) return Wrap("storage: s3 stat", err);
    // HEAD replies carry no body, so 404 alone marks a missing key and other failures can report
    // only the status.
    if (t.status() == 404) return ErrNotFound;
    if (t.status() >= 300) return Wrap("storage: s3 stat", ReplyError(Reply{t.status(), {}, {}}));
    ObjectInfo info;
    info.Key = std::string(key);
    std::string_view length = t.Header("content-length");
    // A missing header reads as "", which from_chars rejects, so Stat fails instead of reporting
    // size 0.
    if (std::from_chars(length.data(), length.data() + length.size(), info.Size).ec != std::errc()) {
      return Wrap("storage: s3 stat", Errorf("bad Content-Length {}", Quote(length)));
    }
    info.ContentType = std::string(t.Header("content-type"));
    info.ETag = Unquote(t.Header("etag"));
    // An absent or unparsable Last-Modified leaves the field at its default instead of failing
    // Stat.
    if (auto when = ParseHttpDate(std::string(t.Header("last-modified")))) info.LastModified = *when;
    return info;
  }

 private:
  // The Host value and the already encoded path of one request; the path is what gets signed.
  struct Target {
    std::string host;
    std::string path;
  };

  Target ObjectTarget(std::string_view key) const {
    // With bucket "media", endpoint "s3.amazonaws.com" and key "k", virtual-host style gives host
    // "media.s3.amazonaws.com" and path "/k", and path style gives host "s3.amazonaws.com" and
    // path "/media/k".
    if (vhost_) return {bucket_ + "." + endpoint_, "/" + sigv4::UriEncode(key, true)};
    return {endpoint_, "/" + sigv4::UriEncode(bucket_, false) + "/" + sigv4::UriEncode(key, true)};
  }

  Target BucketTarget() const {
    // The bucket root, used by List: "/" under virtual-host style and "/bucket" under path style.
    if (vhost_) return {bucket_ + "." + endpoint_, "/"};
    return {endpoint_, "/" + sigv4::UriEncode(bucket_, false)};
  }

  // A signed request for the object `key` (or the bucket when nullopt).
  // `headers` are sent and signed (lower-case names).
  HttpRequest Build(std::string method, std::optional<std::string_view> key, const sigv4::Pairs& query,
                    const sigv4::Pairs& headers, std::string_view payload_hash) const {
    // The three x-amz and host headers are appended after the caller's headers, so the signature
    // covers all of them along with the method, path, query and payload hash.
    Target target = key ? ObjectTarget(*key) : BucketTarget();
    // One timestamp serves both the x-amz-date header and the signature, so the two always agree.
    std::string amz_date = sigv4::AmzDate(std::chrono::system_clock::now());
    sigv4::Request sig{method, target.path, query, headers, std::string(payload_hash)};
    sig.headers.emplace_back("host", target.host);
    sig.headers.emplace_back("x-amz-date", amz_date);
    sig.headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));

    HttpRequest req;
    req.method = std::move(method);
    req.url = scheme_ + "://" + target.host + target.path;
    // The URL carries the query in the same CanonicalQuery form that was signed, so the server
    // rebuilds the same canonical request.
    if (!query.empty()) req.url += "?" + sigv4::CanonicalQuery(query);
    for (const auto& [name, value] : sig.headers) req.headers.push_back(name + ": " + value);
    if (!creds_.access_key.empty()) req.headers.push_back("authorization: " + sigv4::Authorization(creds_, sig, amz_date));
    // Curl would otherwise add its own.
    req.headers.emplace_back("accept:");
    return req;
  }

  static sigv4::Pairs TypeHeader(std::string_view content_type) {
    // An empty content type sends no header at all rather than an empty one.
    if (content_type.empty()) return {};
    return {{"content-type", std::string(content_type)}};
  }

  // Sends a request on t and reads its (small) reply; error replies fail.
  static Result<std::string> Exchange(Transfer& t, HttpRequest req) {
    if (Error err = t.Start(std::move(req))) return err;
    auto body = t.Finish(kDocumentLimit);
    if (!body.ok()) return body.error();
    // Any status of 300 or above is a failure, redirects included.
    if (t.status() >= 300) return ReplyError(ParseReply(t.status(), *body));
    return body;
  }

  // For callers that need no reply headers: the Transfer lives only for this call. UploadParts
  // uses the other overload so that it can read each part's ETag from t afterwards.
  Result<std::string> Exchange(const Context& ctx, HttpRequest req) {
    Transfer t(pool_, ctx);
    return Exchange(t, std::move(req));
  }

  Error PutStream(const Context& ctx, std::string_view key, Reader& src, std::int64_t size,
                  std::string_view content_type) {
    // The body streams from src, so its hash is unknown in advance and the unsigned-payload marker
    // is signed instead.
    HttpRequest req = Build("PUT", key, {}, TypeHeader(content_type), sigv4::kUnsignedPayload);
    req.body_reader = &src;
    req.body_size = size;
    auto reply = Exchange(ctx, std::move(req));
    return reply.ok() ? Error() : reply.error();
  }

  Error PutBytes(const Context& ctx, std::string_view key, std::string_view data, std::string_view content_type) {
    // The whole body is in memory, so its real SHA-256 is signed, unlike in PutStream.
    HttpRequest req = Build("PUT", key, {}, TypeHeader(content_type), sigv4::Sha256Hex(data));
    req.body = data;
    req.has_body = true;
    auto reply = Exchange(ctx, std::move(req));
    return reply.ok() ? Error() : reply.error();
  }

  // Fills buf (resized to `want`) from src; returns how many bytes came
  // before the stream ended.
  static Result<std::size_t> FillPart(const Context& ctx, Reader& src, std::string& buf, std::size_t want) {
    // Loops because Read may return fewer bytes than asked for, and checks ctx before every read
    // so cancellation stops a slow source between reads.
    buf.resize(want);
    std::size_t have = 0;
    while (have < want) {
      if (Error err = ctx.Err()) return err;
      auto got = src.Read(buf.data() + have, want - have);
      if (!got.ok()) return got.error();
      // A 0 from Read marks the end of the stream under the Reader contract.
      if (*got == 0) break;
      have += *got;
    }
    // Asked for 8 MiB from a source holding 100 bytes, it returns 100 with buf shrunk to 100
    // bytes.
    buf.resize(have);
    return have;
  }

  Error PutParts(const Context& ctx, std::string_view key, Reader& src, std::int64_t size,
                 std::string_view content_type) {
    std::string buf;
    auto first = FillPart(ctx, src, buf, PartSize(1));
    if (!first.ok()) return first.error();
    // A stream shorter than one part goes up in one request.
    if (*first < PartSize(1)) {
      // A known size reaching this point is over 5 GiB, so a short first part means the source
      // ended early, as in "source ended after 100 of 6442450944 bytes", and no request is sent.
      if (size >= 0 && static_cast<std::int64_t>(*first) != size) {
        return Errorf("source ended after {} of {} bytes", *first, size);
      }
      // The empty stream lands here too and goes up as a single empty PUT.
      return PutBytes(ctx, key, buf, content_type);
    }

    // The content type is set only on this init request, because the part uploads carry none.
    auto init = Exchange(ctx, Build("POST", key, {{"uploads", ""}}, TypeHeader(content_type), sigv4::kEmptyPayloadHash));
    if (!init.ok()) return init.error();
    std::string upload_id = XmlText(*init, "UploadId");
    if (upload_id.empty()) return Error::New("multipart upload: no UploadId in reply");

    // buf already holds the full first part, which UploadParts sends as part 1.
    Error err = UploadParts(ctx, key, src, size, upload_id, buf);
    if (err) {
      // Drop the parts already stored, even when ctx is cancelled.
      auto [abort_ctx, cancel] = WithTimeout(Context(), kAbortTimeout);
      (void)Exchange(abort_ctx, Build("DELETE", key, {{"uploadId", upload_id}}, {}, sigv4::kEmptyPayloadHash));
      // Releases the timeout context. The abort's own result was discarded above, so the caller
      // sees the upload error.
      cancel();
    }
    return err;
  }

  // Sends buf as part 1 and the rest of src as the following parts, then
  // completes the upload.
  Error UploadParts(const Context& ctx, std::string_view key, Reader& src, std::int64_t size,
                    const std::string& upload_id, std::string& buf) {
    // The completion body grows as parts succeed, listing part numbers with their ETags in
    // ascending order.
    std::string complete = "<CompleteMultipartUpload>";
    std::int64_t total = 0;
    for (int part = 1;; ++part) {
      // total counts every byte sent so far, for the final comparison with a known size.
      total += static_cast<std::int64_t>(buf.size());
      sigv4::Pairs query{{"partNumber", std::to_string(part)}, {"uploadId", upload_id}};
      HttpRequest req = Build("PUT", key, query, {}, sigv4::Sha256Hex(buf));
      req.body = buf;
      req.has_body = true;
      Transfer t(pool_, ctx);
      auto reply = Exchange(t, std::move(req));
      // A failed part returns at once, and PutParts then aborts the whole upload.
      if (!reply.ok()) return Wrap(fmt::format("part {}", part), reply.error());
      std::string etag(t.Header("etag"));
      if (etag.empty()) return Errorf("part {}: no ETag in reply", part);
      complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", part, XmlEscape(etag));

      // No part number exists past kMaxParts, so a one-byte read tells a finished stream from one
      // that is too long; a read error fails the upload too.
      if (part == kMaxParts) {
        char probe;
        auto more = src.Read(&probe, 1);
        if (!more.ok()) return more.error();
        if (*more != 0) return Errorf("stream longer than {} parts", kMaxParts);
        break;
      }
      // The next buffer size grows with the part number; a zero-byte fill means the source ended
      // exactly on a part boundary, and no empty part is sent.
      auto next = FillPart(ctx, src, buf, PartSize(part + 1));
      if (!next.ok()) return next.error();
      if (*next == 0) break;
    }
    // A known size must match exactly, whether the source ended early or ran long.
    if (size >= 0 && total != size) return Errorf("source ended after {} of {} bytes", total, size);
    complete += "</CompleteMultipartUpload>";

    // The completion document is signed by its own hash and sent as application/xml.
    HttpRequest req = Build("POST", key, {{"uploadId", upload_id}}, {{"content-type", "application/xml"}},
                            sigv4::Sha256Hex(complete));
    req.body = complete;
    req.has_body = true;
    auto reply = Exchange(ctx, std::move(req));
    if (!reply.ok()) return reply.error();
    // S3 may report a failed completion inside a 200 reply.
    if (reply->find("<Error>") != std::string::npos) return ReplyError(ParseReply(200, *reply));
    return {};
  }

  // "http" or "https", chosen by use_ssl.
  const std::string scheme_;
  const std::string endpoint_;
  const std::string bucket_;
  // The region falls back to us-east-1 when empty, and the service is always "s3".
  const sigv4::Credentials creds_;
  // True for virtual-host addressing; fixed in NewS3WithOptions.
  const bool vhost_;
  const std::shared_ptr<HandlePool> pool_;
};

}  // namespace

Result<BackendPtr> NewS3WithOptions(std::string_view endpoint, std::string_view bucket, std::string_view access_key,
                                    std::string_view secret_key, std::string_view region, bool use_ssl,
                                    const S3Options& options) {
  // Checks run in order: endpoint and bucket present, endpoint in host or host:port form, no
  // control bytes in the bucket, access key or region. The addressing style is picked only after
  // that.
  if (endpoint.empty() || bucket.empty()) return Error::New("storage: s3 endpoint and bucket are required");
  if (!ValidEndpoint(endpoint)) {
    return Wrap("storage: s3 client",
                Errorf("endpoint {} is not host or host:port (no scheme, no path)", Quote(endpoint)));
  }
  if (HasControl(bucket) || HasControl(access_key) || HasControl(region)) {
    return Wrap("storage: s3 client", Error::New("bucket, access key and region must not hold control characters"));
  }
  bool vhost = false;
  switch (options.addressing) {
    case Addressing::kPath: break;
    case Addressing::kVirtualHost:
      // A forced virtual-host style needs a DNS-safe bucket; dots are allowed here whatever
      // use_ssl is, unlike in auto mode.
      if (!DnsSafeBucket(bucket, false)) {
        return Wrap("storage: s3 client", Errorf("bucket {} cannot be addressed as a host name", Quote(bucket)));
      }
      vhost = true;
      break;
    case Addressing::kAuto: {
      std::string host = EndpointHost(endpoint);
      for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      vhost = (host == "amazonaws.com" || host.ends_with(".amazonaws.com")) && DnsSafeBucket(bucket, use_ssl);
      break;
    }
  }
  sigv4::Credentials creds{std::string(access_key), std::string(secret_key),
                           region.empty() ? std::string("us-east-1") : std::string(region), "s3"};
  return BackendPtr(std::make_unique<S3>(use_ssl ? "https" : "http", std::string(endpoint), std::string(bucket),
                                         std::move(creds), vhost));
}

Result<BackendPtr> NewS3(std::string_view endpoint, std::string_view bucket, std::string_view access_key,
                         std::string_view secret_key, std::string_view region, bool use_ssl) {
  // Default S3Options, so the addressing is kAuto.
  return NewS3WithOptions(endpoint, bucket, access_key, secret_key, region, use_ssl, S3Options{});
}

}  // namespace selvarinth::storage
