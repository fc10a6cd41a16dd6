// The row records of the query catalogue: one field per selected column,
// in the statement's column order; each field holds the column whose name
// is the field name in snake case (SourceKey holds source_key). Nullable
// columns are optionals, JSONB columns hold the document's raw bytes,
// TEXT[] columns a list of texts. Records are plain values owned by the
// caller. No program writes a record to the wire as it is: the API builds
// its own JSON shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/uuid.h"
#include "internal/db/value.h"

namespace selvarinth::sqlcgen {

using db::NullUuid;
using db::Time;
using db::Uuid;

struct Tenant {
  Uuid ID;
  std::string Name;
  std::string Slug;
  std::string Status;
  Time CreatedAt;
  Time UpdatedAt;
};

struct User {
  Uuid ID;
  Uuid TenantID;
  std::string Email;
  std::string PasswordHash;
  std::string Name;
  std::string Role;
  std::string Status;
  Time CreatedAt;
  Time UpdatedAt;
};

struct Asset {
  Uuid ID;
  Uuid TenantID;
  std::string Name;
  std::string Status;
  std::string SourceKey;
  std::string Error;
  std::optional<double> DurationSecs;
  std::optional<std::int64_t> SizeBytes;
  std::optional<std::int32_t> Width;
  std::optional<std::int32_t> Height;
  std::string VideoCodec;
  std::string AudioCodec;
  std::string Metadata;  // JSON
  Time CreatedAt;
  Time UpdatedAt;
};

// A jobs row (not the queue's job message).
struct Job {
  Uuid ID;
  Uuid TenantID;
  Uuid AssetID;
  std::string Type;
  std::string Status;
  std::int32_t Progress = 0;
  std::string Preset;
  std::string OutputKey;
  std::string Error;
  std::int32_t Attempts = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct Event {
  Uuid ID;
  Uuid TenantID;
  std::string Type;
  std::string Payload;  // JSON
  Time CreatedAt;
};

struct Webhook {
  Uuid ID;
  Uuid TenantID;
  std::string Url;
  std::string Secret;
  std::vector<std::string> Events;
  bool Active = false;
  Time CreatedAt;
};

struct WebhookDelivery {
  Uuid ID;
  Uuid TenantID;
  Uuid WebhookID;
  Uuid EventID;
  std::string EventType;
  std::string Payload;  // JSON
  std::string Status;
  std::int32_t Attempts = 0;
  std::int32_t LastStatus = 0;
  std::string LastError;
  Time NextRetryAt;
  Time CreatedAt;
  Time UpdatedAt;
};

struct AuditEvent {
  Uuid ID;
  NullUuid TenantID;
  NullUuid ActorID;
  std::string Action;
  std::string Target;
  std::string Metadata;  // JSON
  std::string Ip;
  Time CreatedAt;
};

struct GetAssetKeyRow {
  std::string KeyHex;
  std::string IvHex;
};

}  // namespace selvarinth::sqlcgen
