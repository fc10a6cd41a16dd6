// Test helpers for code that needs a real PostgreSQL: each test gets a
// fresh, uniquely named database on the harness server
// (scripts/with-services.sh exports its superuser URL as
// SELVARINTH_TEST_DATABASE_URL), dropped again when the handle goes away.
//
//   auto db = pgtest::Database::CreateMigrated();
//   ASSERT_TRUE(db.ok()) << db.error();
//   auto pool = db::Connect(ctx, db->AppURL());   // subject to row-level security
//
// AdminURL connects as the harness superuser (not subject to row-level
// security, may migrate); AppURL as selvarinth_app, the role the services
// use. Roles are shared by all databases of a server, so tests that create,
// drop or alter roles start their own Server instead.
// A missing SELVARINTH_TEST_DATABASE_URL ends the test program loudly.
// Thread-safe: handles are independent values.
#pragma once

#include <string>
#include <string_view>

#include <memory>

#include "internal/base/error.h"
#include "internal/db/pool.h"

namespace selvarinth::pgtest {

// SELVARINTH_TEST_DATABASE_URL.
std::string ServerURL();

class Database {
 public:
  // An empty database on the server behind `server_url`.
  static Result<Database> Create(const std::string& server_url = ServerURL());
  // The same, with every migration applied as the superuser.
  static Result<Database> CreateMigrated(const std::string& server_url = ServerURL());

  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();  // drops the database, ending its sessions

  const std::string& name() const { return name_; }
  const std::string& AdminURL() const { return admin_url_; }
  const std::string& AppURL() const { return app_url_; }
  // The database's URL for another role, with `query` ("a=b&c=d") added.
  std::string URL(std::string_view user, std::string_view query = "") const;

 private:
  Database() = default;
  std::string server_url_;
  std::string name_;
  std::string admin_url_;
  std::string app_url_;
  std::string host_, port_, admin_user_;
};

// A migrated database with one pool as the superuser and one as
// selvarinth_app; the pools close before the database is dropped.
struct Migrated {
  Database db;
  std::unique_ptr<db::Pool> admin;
  std::unique_ptr<db::Pool> app;
};
Result<Migrated> OpenMigrated(const std::string& server_url = ServerURL());

// Runs a script of several statements (a migration file, a fixture) on
// the database behind `url`, as one simple query; the first error is
// returned.
Error ExecScript(const std::string& url, const std::string& script);

// A private PostgreSQL server (initdb in a temporary directory, a free
// loopback port, trust authentication), stopped and removed on destruction.
// Takes a few seconds to start.
class Server {
 public:
  static Result<Server> Start();
  Server(Server&& other) noexcept;
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  ~Server();

  // Superuser URL of the server's "postgres" database.
  const std::string& URL() const { return url_; }

 private:
  Server() = default;
  std::string dir_;
  std::string url_;
};

}  // namespace selvarinth::pgtest
