// Migrate brings a database's schema up to the newest migration compiled
// into the program (the files of internal/db/migrations, named
// "<4-digit version>_<name>.up.sql" / ".down.sql"; only up files run).
//
// The runner keeps one row in schema_migrations (version, dirty). Under a
// database-wide advisory lock, so concurrent runs do not interleave, it
// applies every up file above the recorded version in ascending order,
// each sent as one script: the version is recorded dirty before the file
// runs and clean after it succeeded. A file that fails leaves its version
// dirty, and every later run refuses until an operator repairs the
// database. Nothing pending (including a recorded version newer than any
// file, as after a program rollback) is success. The lock is waited for
// without limit.
//
// Errors: "db: migrate source: <cause>", "db: migrate init: <cause>"
// (connecting, the version table, the lock), "db: migrate up: <cause>"
// (a dirty database, a failing file, a lost connection).
//
// Migrations need a role that may create extensions, tables, policies and
// roles; under selvarinth_app only a run with nothing pending succeeds.
// Thread-safe: every call uses its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/embed/tree.h"

namespace selvarinth::db {

Error Migrate(std::string_view url);
// The same with another set of migration files (tests, tools).
Error MigrateFrom(std::string_view url, const embed::Tree& source);

// The compiled-in migration files.
const embed::Tree& Migrations();

struct MigrationFile {
  std::int64_t version = 0;
  std::string name;       // "init_tenancy_and_identity"
  std::string path;       // "0001_init_tenancy_and_identity.up.sql"
  std::string_view up;    // script text
  std::string_view down;  // empty when there is no down file
};

// The migrations of `source`, ascending by version. Files whose names do
// not follow the pattern are ignored; two files for one version and
// direction, or a down file without an up file, are errors.
Result<std::vector<MigrationFile>> ReadMigrations(const embed::Tree& source);

}  // namespace selvarinth::db
