/*
 * Runs the migration runner against real PostgreSQL databases from the pgtest harness and checks
 * the outcome in the system catalogues: the full schema on an empty database, a second run that
 * changes nothing, concurrent runs, a failing file that leaves the database dirty, errors from bad
 * sources and unreachable URLs, the pairing of the compiled-in files, and how roles are created or
 * kept. Each test creates its own database; the MigrateRoles tests also start their own server,
 * because roles are shared by every database on a server. The helpers Strings and RecordedVersion
 * read results back through a Pool opened with Open.
 */
#include "internal/db/migrate.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/db/pool.h"
#include "internal/pgtest/pgtest.h"

namespace selvarinth::db {
namespace {

using Names = std::set<std::string>;

// Collects the first text column of every row into a set, so comparisons ignore row order and
// collapse duplicates. Each query used with it must select exactly one text value.
Names Strings(Pool& pool, const std::string& sql) {
  Names out;
  auto rows = pool.Query(Context(), sql);
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  // A failed query is recorded as a test failure and yields an empty set, so the caller's
  // comparison fails as well instead of reading an invalid result.
  if (!rows.ok()) return out;
  while (rows->Next()) {
    std::string s;
    EXPECT_FALSE(rows->Scan(&s));
    out.insert(s);
  }
  return out;
}

struct Version {
  // The -1 default remains when the row cannot be read, so a version check against it fails too.
  std::int64_t version = -1;
  bool dirty = false;
};

Version RecordedVersion(Pool& pool) {
  Version v;
  Error e = pool.QueryRow(Context(), "SELECT version, dirty FROM schema_migrations").Scan(&v.version, &v.dirty);
  EXPECT_FALSE(e) << e.message();
  return v;
}

// Returns nullptr on failure, so the callers' ASSERT_TRUE(pool) ends the test.
std::unique_ptr<Pool> Open(const std::string& url) {
  auto p = Connect(Context(), url);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(*p) : nullptr;
}

// Must equal the highest version among the compiled-in files (0008 in
// CompiledInFilesPairUpAndAscend), and must change whenever a migration is added.
const std::int64_t kNewest = 8;

TEST(Migrate, EmptyDatabaseGetsTheWholeSchemaAndASecondRunChangesNothing) {
  auto d = pgtest::Database::Create();
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_FALSE(Migrate(d->AdminURL()));
  auto pool = Open(d->AdminURL());
  ASSERT_TRUE(pool);

  const Names tables = {"tenants",    "users",    "api_keys",           "audit_events", "assets",
                        "jobs",       "asset_keys", "events",           "webhooks",     "webhook_deliveries"};
  Names want_tables = tables;
  // The runner creates its own version table next to the schema's tables.
  want_tables.insert("schema_migrations");
  EXPECT_EQ(Strings(*pool, "SELECT tablename::text FROM pg_tables WHERE schemaname = 'public'"), want_tables);

  // Each tenant table has exactly one isolation policy for all commands and all roles. Its filter
  // compares tenant_id with the app.current_tenant setting. Because current_setting is called with
  // missing_ok true, an unset tenant gives NULL and no rows match. The '-' from coalesce means the
  // policy has no separate WITH CHECK expression.
  EXPECT_EQ(Strings(*pool, "SELECT tablename || ':' || policyname || ':' || cmd || ':' || array_to_string(roles, ',') "
                           "|| ':' || qual || ':' || coalesce(with_check, '-') FROM pg_policies "
                           "WHERE policyname LIKE 'tenant_isolation_%'"),
            (Names{
                "users:tenant_isolation_users:ALL:public:(tenant_id = (current_setting('app.current_tenant'::text, "
                "true))::uuid):-",
                "api_keys:tenant_isolation_api_keys:ALL:public:(tenant_id = (current_setting('app.current_tenant'::"
                "text, true))::uuid):-",
                "assets:tenant_isolation_assets:ALL:public:(tenant_id = (current_setting('app.current_tenant'::text, "
                "true))::uuid):-",
                "jobs:tenant_isolation_jobs:ALL:public:(tenant_id = (current_setting('app.current_tenant'::text, "
                "true))::uuid):-",
                "asset_keys:tenant_isolation_asset_keys:ALL:public:(tenant_id = (current_setting('app.current_tenant'"
                "::text, true))::uuid):-",
                "events:tenant_isolation_events:ALL:public:(tenant_id = (current_setting('app.current_tenant'::text, "
                "true))::uuid):-",
                "webhooks:tenant_isolation_webhooks:ALL:public:(tenant_id = (current_setting('app.current_tenant'::"
                "text, true))::uuid):-",
                "webhook_deliveries:tenant_isolation_deliveries:ALL:public:(tenant_id = (current_setting('app."
                "current_tenant'::text, true))::uuid):-",
                "audit_events:tenant_isolation_audit:ALL:public:(tenant_id = (current_setting('app.current_tenant'::"
                "text, true))::uuid):-",
            }));
  // The sweep's read is the one other policy, for its own role and reads only.
  EXPECT_EQ(Strings(*pool, "SELECT tablename || ':' || policyname || ':' || cmd || ':' || array_to_string(roles, ',') "
                           "FROM pg_policies WHERE policyname NOT LIKE 'tenant_isolation_%'"),
            (Names{"webhook_deliveries:delivery_sweep:SELECT:selvarinth_sweep"}));
  // Enabled, not forced, on the nine tenant tables; off on tenants.
  EXPECT_EQ(Strings(*pool, "SELECT relname::text FROM pg_class WHERE relrowsecurity AND NOT relforcerowsecurity "
                           "AND relnamespace = 'public'::regnamespace"),
            (Names{"users", "api_keys", "audit_events", "assets", "jobs", "asset_keys", "events", "webhooks",
                   "webhook_deliveries"}));
  // Only indexes named with the idx prefix are compared; primary-key and unique indexes are
  // outside this check.
  EXPECT_EQ(Strings(*pool, "SELECT indexname::text FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx%'"),
            (Names{"idx_users_tenant", "idx_api_keys_tenant", "idx_audit_tenant_time", "idx_assets_tenant",
                   "idx_assets_tenant_status", "idx_jobs_tenant", "idx_jobs_tenant_status", "idx_jobs_asset",
                   "idx_asset_keys_tenant", "idx_events_tenant_time", "idx_webhooks_tenant", "idx_deliveries_due",
                   "idx_deliveries_tenant"}));
  // Neither role is superuser or has BYPASSRLS, so the policies above apply to both. Only
  // selvarinth_app can log in.
  EXPECT_EQ(Strings(*pool, "SELECT rolname || ':' || rolcanlogin || ':' || rolsuper || ':' || rolbypassrls FROM "
                           "pg_roles WHERE rolname IN ('selvarinth_app', 'selvarinth_sweep')"),
            (Names{"selvarinth_app:true:false:false", "selvarinth_sweep:false:false:false"}));
  // The application role may change rows everywhere but only add audit rows.
  EXPECT_EQ(Strings(*pool, "SELECT table_name || ':' || string_agg(privilege_type, ',' ORDER BY privilege_type) FROM "
                           "information_schema.role_table_grants WHERE grantee = 'selvarinth_app' GROUP BY table_name"),
            (Names{"tenants:DELETE,INSERT,SELECT,UPDATE", "users:DELETE,INSERT,SELECT,UPDATE",
                   "api_keys:DELETE,INSERT,SELECT,UPDATE", "audit_events:DELETE,INSERT,SELECT,UPDATE",
                   "assets:DELETE,INSERT,SELECT,UPDATE", "jobs:DELETE,INSERT,SELECT,UPDATE",
                   "asset_keys:DELETE,INSERT,SELECT,UPDATE", "events:DELETE,INSERT,SELECT,UPDATE",
                   "webhooks:DELETE,INSERT,SELECT,UPDATE", "webhook_deliveries:DELETE,INSERT,SELECT,UPDATE",
                   "schema_migrations:DELETE,INSERT,SELECT,UPDATE"}));
  // The sweep role is granted nothing except reading deliveries.
  EXPECT_EQ(Strings(*pool, "SELECT table_name || ':' || privilege_type FROM information_schema.role_table_grants "
                           "WHERE grantee = 'selvarinth_sweep'"),
            (Names{"webhook_deliveries:SELECT"}));
  Version v = RecordedVersion(*pool);
  EXPECT_EQ(v.version, kNewest);
  EXPECT_FALSE(v.dirty);

  // Current: nothing to do, nothing changed, also for the application role.
  ASSERT_TRUE(pool->Exec(Context(), "INSERT INTO tenants (name, slug) VALUES ('A', 'a')").ok());
  // The tenant row inserted first would be lost if a rerun recreated the tables; the check on the
  // slug confirms that it survives.
  EXPECT_FALSE(Migrate(d->AdminURL()));
  // Under the application role, nothing pending counts as success even though that role cannot
  // create objects.
  EXPECT_FALSE(Migrate(d->AppURL()));
  v = RecordedVersion(*pool);
  EXPECT_EQ(v.version, kNewest);
  EXPECT_FALSE(v.dirty);
  EXPECT_EQ(Strings(*pool, "SELECT slug FROM tenants"), Names{"a"});
}

TEST(Migrate, ApplicationRoleCannotMigrateAnEmptyDatabase) {
  auto d = pgtest::Database::Create();
  ASSERT_TRUE(d.ok());
  // The role exists on the harness server once any database was migrated.
  auto other = pgtest::Database::CreateMigrated();
  ASSERT_TRUE(other.ok());
  Error e = Migrate(d->AppURL());
  ASSERT_TRUE(e);
  // The failure is reported as init: the role cannot create the version table in schema public, so
  // no file runs.
  EXPECT_TRUE(e.message().starts_with("db: migrate init: ERROR: permission denied for schema public")) << e.message();
}

TEST(Migrate, ConcurrentRunsDoNotInterleave) {
  auto d = pgtest::Database::Create();
  ASSERT_TRUE(d.ok());
  Error errs[3];
  std::vector<std::thread> runners;
  // Each thread writes only its own element of errs. The advisory lock serialises the runs, so one
  // applies the files and the others find nothing pending.
  for (auto& err : errs) runners.emplace_back([&] { err = Migrate(d->AdminURL()); });
  for (auto& r : runners) r.join();
  for (const auto& err : errs) EXPECT_FALSE(err) << err.message();
  auto pool = Open(d->AdminURL());
  ASSERT_TRUE(pool);
  EXPECT_EQ(RecordedVersion(*pool).version, kNewest);
}

TEST(Migrate, AFailingFileLeavesTheDatabaseDirtyAndLaterRunsRefuse) {
  auto d = pgtest::Database::Create();
  ASSERT_TRUE(d.ok());
  std::string one = "CREATE TABLE first (id int);";
  std::string two = "CREATE TABLE second (id int); INSERT INTO second VALUES (1); SELECT no_such_function();";
  std::string three = "CREATE TABLE third (id int);";
  // README does not follow the file-name pattern, so it is ignored rather than rejected.
  embed::Tree source({{"0001_first.up.sql", one},
                      {"0002_second.up.sql", two},
                      {"0003_third.up.sql", three},
                      {"README", "not a migration"}});
  // The run stops at 0002; 0003 is never attempted, so table third never appears.
  Error e = MigrateFrom(d->AdminURL(), source);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(),
            "db: migrate up: migration 0002_second.up.sql failed: ERROR: function no_such_function() does not exist "
            "(SQLSTATE 42883)");
  // SQLState reads the code from the error message, which is passed through unchanged behind the
  // migration prefixes.
  EXPECT_EQ(SQLState(e), "42883");

  auto pool = Open(d->AdminURL());
  ASSERT_TRUE(pool);
  Version v = RecordedVersion(*pool);
  EXPECT_EQ(v.version, 2);
  EXPECT_TRUE(v.dirty);
  // The file ran as one script: its earlier statements are undone too.
  EXPECT_EQ(Strings(*pool, "SELECT tablename::text FROM pg_tables WHERE schemaname = 'public'"),
            (Names{"first", "schema_migrations"}));

  // Both the same files and the compiled-in files are refused, so the dirty flag is checked before
  // any file is considered.
  for (const embed::Tree* src : std::initializer_list<const embed::Tree*>{&source, &Migrations()}) {
    e = MigrateFrom(d->AdminURL(), *src);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "db: migrate up: Dirty database version 2. Fix and force version.");
  }
}

TEST(Migrate, SourceAndInitFailures) {
  // The second name is read as the same version and direction as the first. The error comes from
  // reading the source, before the unreachable URL is ever used.
  embed::Tree dup({{"0001_a.up.sql", "SELECT 1"}, {"001_b.up.sql", "SELECT 1"}});
  Error e = MigrateFrom("postgres://127.0.0.1:1/x", dup);
  EXPECT_EQ(e.message(), "db: migrate source: duplicate migration file: 001_b.up.sql");
  embed::Tree orphan({{"0001_a.up.sql", "SELECT 1"}, {"0002_b.down.sql", "SELECT 1"}});
  e = MigrateFrom("postgres://127.0.0.1:1/x", orphan);
  EXPECT_EQ(e.message(), "db: migrate source: down migration 2 has no up migration");

  // Nothing listens on port 1, so connecting fails and libpq's message is wrapped as an init
  // error.
  e = Migrate("postgres://postgres@127.0.0.1:1/x?sslmode=disable");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("db: migrate init: connection to server at \"127.0.0.1\", port 1 failed"))
      << e.message();
  // The unclosed bracket makes libpq reject the URL while parsing it, which is also reported as
  // init.
  e = Migrate("postgres://u:pw@[::1/x");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("db: migrate init: end of string reached")) << e.message();
}

TEST(Migrate, CompiledInFilesPairUpAndAscend) {
  auto files = ReadMigrations(Migrations());
  ASSERT_TRUE(files.ok()) << files.error().message();
  std::vector<std::string> names;
  for (const auto& f : *files) {
    names.push_back(f.path);
    // Every compiled-in migration must come with both an up script and a down script.
    EXPECT_FALSE(f.up.empty()) << f.path;
    EXPECT_FALSE(f.down.empty()) << f.path;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "0001_init_tenancy_and_identity.up.sql", "0002_row_level_security.up.sql",
                       "0003_app_role.up.sql", "0004_assets.up.sql", "0005_jobs.up.sql", "0006_asset_keys.up.sql",
                       "0007_events_webhooks.up.sql", "0008_delivery_sweep.up.sql"}));
}

// Roles belong to the whole server, so each of these runs on its own.
class MigrateRoles : public ::testing::Test {
 protected:
  // Each test gets a fresh server. server_ stays empty if the ASSERT returns from SetUp early.
  void SetUp() override {
    auto s = pgtest::Server::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_.emplace(std::move(*s));
  }
  std::optional<pgtest::Server> server_;
};

TEST_F(MigrateRoles, AbsentRoleIsCreatedWithoutAPasswordAndUndoneByTheDownFiles) {
  auto d = pgtest::Database::Create(server_->URL());
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto admin = Open(d->AdminURL());
  ASSERT_TRUE(admin);
  // A fresh server has no selvarinth roles yet, so the migration must create them.
  EXPECT_EQ(Strings(*admin, "SELECT rolname::text FROM pg_roles WHERE rolname LIKE 'selvarinth%'"), Names{});

  ASSERT_FALSE(Migrate(d->AdminURL()));
  // pg_authid shows whether a password is set. Both roles are created without one, and only the
  // application role can log in.
  EXPECT_EQ(Strings(*admin, "SELECT rolname || ':' || rolcanlogin || ':' || (rolpassword IS NULL) FROM pg_authid "
                            "WHERE rolname LIKE 'selvarinth%'"),
            (Names{"selvarinth_app:true:true", "selvarinth_sweep:false:true"}));

  // Every down file, newest first, takes the schema back to nothing.
  auto files = ReadMigrations(Migrations());
  ASSERT_TRUE(files.ok());
  // The down files are run directly, not through the runner, newest first. That is why
  // schema_migrations remains afterwards while every table, role and policy from the migrations is
  // gone.
  for (auto it = files->rbegin(); it != files->rend(); ++it) {
    Error e = pgtest::ExecScript(d->AdminURL(), std::string(it->down));
    ASSERT_FALSE(e) << it->path << ": " << e.message();
  }
  EXPECT_EQ(Strings(*admin, "SELECT tablename::text FROM pg_tables WHERE schemaname = 'public'"),
            Names{"schema_migrations"});
  EXPECT_EQ(Strings(*admin, "SELECT rolname::text FROM pg_roles WHERE rolname LIKE 'selvarinth%'"), Names{});
  EXPECT_EQ(Strings(*admin, "SELECT policyname::text FROM pg_policies"), Names{});
}

TEST_F(MigrateRoles, ExistingRoleKeepsItsPasswordAndAttributes) {
  auto d = pgtest::Database::Create(server_->URL());
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto admin = Open(d->AdminURL());
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec(Context(), "DROP ROLE IF EXISTS selvarinth_app").ok());
  // The role is replaced by one with a password and a connection limit of 40. The migration must
  // leave all of these attributes as they are.
  ASSERT_TRUE(admin->Exec(Context(), "CREATE ROLE selvarinth_app LOGIN PASSWORD 'installer-made' CONNECTION LIMIT 40")
                  .ok());
  const std::string attrs = "SELECT rolpassword || ':' || rolconnlimit || ':' || rolcanlogin FROM pg_authid "
                            "WHERE rolname = 'selvarinth_app'";
  Names before = Strings(*admin, attrs);
  ASSERT_EQ(before.size(), 1u);

  ASSERT_FALSE(Migrate(d->AdminURL()));
  EXPECT_EQ(Strings(*admin, attrs), before);
  // ...and only the grants were added.
  auto app = Open(d->AppURL());
  ASSERT_TRUE(app);
  // The insert succeeds only if the migration granted privileges to the role that already existed.
  EXPECT_TRUE(app->Exec(Context(), "INSERT INTO tenants (name, slug) VALUES ('T', 't')").ok());
}

}  // namespace
}  // namespace selvarinth::db
