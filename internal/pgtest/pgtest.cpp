/*
 * Gives tests throwaway PostgreSQL databases and, when asked, a private server. Database::Create
 * reads host, port and user from the server URL and creates a randomly named database as that
 * user. It also builds the admin and selvarinth_app URLs, and its destructor drops the database
 * with FORCE. Server::Start launches a server through the services script in a temporary
 * directory; its destructor stops the server and removes the directory. Moves empty the source's
 * name or directory, so only one object cleans up.
 */
#include "internal/pgtest/pgtest.h"

#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/migrate.h"
#include "internal/db/pool.h"
#include "internal/db/uuid.h"
#include "internal/testutil/env.h"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace selvarinth::pgtest {
namespace {

// Bounds the connect and statement of each create and drop.
constexpr auto kAdminTimeout = std::chrono::seconds(60);

struct Target {
  std::string host, port, user;
};

Result<Target> ParseServer(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string m = err != nullptr ? err : "cannot parse server URL";
    PQfreemem(err);
    return Error::New(m);
  }
  Target t{"127.0.0.1", "5432", "postgres"};
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view k = o->keyword;
    if (k == "host") t.host = o->val;
    if (k == "port") t.port = o->val;
    if (k == "user") t.user = o->val;
  }
  PQconninfoFree(opts);
  return t;
}

std::string BuildURL(const Target& t, std::string_view user, std::string_view dbname, std::string_view query) {
  std::string url = "postgres://" + std::string(user) + "@";
  std::string params = "sslmode=disable";
  if (!t.host.empty() && t.host.front() == '/') {
    params += "&host=" + t.host + "&port=" + t.port;  // a socket directory
  } else {
    url += t.host + ":" + t.port;
  }
  url += "/" + std::string(dbname) + "?" + params;
  if (!query.empty()) url += "&" + std::string(query);
  return url;
}

// Runs a statement as the server's superuser on its "postgres" database.
Error AdminExec(const std::string& server_url, const std::string& sql) {
  // cancel runs on both paths before returning.
  auto [ctx, cancel] = WithTimeout(Context(), kAdminTimeout);
  auto pool = db::Connect(ctx, server_url);
  Error e = pool.ok() ? Error() : pool.error();
  if (!e) {
    auto r = (*pool)->Exec(ctx, sql);
    if (!r.ok()) e = r.error();
  }
  cancel();
  return e;
}

// Runs argv, returning its standard output; fails on a non-zero exit.
Result<std::string> RunCapture(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec, so the server the script leaves running does not hold
  // the pipe open.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::New("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and its copy of the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end before reading, or read would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Errorf("cannot start {}", argv[0]);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal or a non-zero exit is an error, and the captured output is discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Errorf("{} failed", argv[0]);
  return out;
}

std::string ServicesScript() { return std::string(SELVARINTH_SOURCE_DIR) + "/scripts/lib/services.sh"; }

}  // namespace

// Runs a whole multi-statement script in one PQexec. Notices are silenced, and the guards free the
// result and connection on every return.
Error ExecScript(const std::string& url, const std::string& script) {
  PGconn* pg = PQconnectdb(url.c_str());
  std::unique_ptr<PGconn, decltype(&PQfinish)> guard(pg, PQfinish);
  if (PQstatus(pg) != CONNECTION_OK) return Errorf("pgtest: connect: {}", PQerrorMessage(pg));
  PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(pg, script.c_str());
  std::unique_ptr<PGresult, decltype(&PQclear)> result(r, PQclear);
  ExecStatusType st = PQresultStatus(r);
  // An empty script counts as success.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    return Errorf("pgtest: script: {}", PQresultErrorMessage(r));
  }
  return Error();
}

std::string ServerURL() { return testutil::RequireEnv("SELVARINTH_TEST_DATABASE_URL"); }

Result<Database> Database::Create(const std::string& server_url) {
  auto target = ParseServer(server_url);
  if (!target.ok()) return target.error();
  auto id = db::Uuid::NewRandom();
  if (!id.ok()) return id.error();
  // The dashes are removed, and the first 16 characters of the hex form name the database.
  std::string hex = id->String();
  std::erase(hex, '-');

  Database d;
  d.server_url_ = server_url;
  d.name_ = "selvarinth_test_" + hex.substr(0, 16);
  d.host_ = target->host;
  d.port_ = target->port;
  d.admin_user_ = target->user;
  if (auto e = AdminExec(server_url, "CREATE DATABASE \"" + d.name_ + "\"")) {
    // Clearing the name keeps the destructor from dropping a database that was never created.
    d.name_.clear();
    return Wrap("pgtest: create database", e);
  }
  // Both URLs reach the same database; only the login role differs.
  d.admin_url_ = d.URL(d.admin_user_);
  d.app_url_ = d.URL("selvarinth_app");
  return d;
}

Result<Database> Database::CreateMigrated(const std::string& server_url) {
  auto d = Create(server_url);
  // On a migration failure, d goes out of scope here and its destructor drops the database.
  if (!d.ok()) return d;
  if (auto e = db::Migrate(d->AdminURL())) return Wrap("pgtest: migrate", e);
  return d;
}

Database::Database(Database&& o) noexcept
    : server_url_(std::move(o.server_url_)),
      name_(std::exchange(o.name_, "")),
      admin_url_(std::move(o.admin_url_)),
      app_url_(std::move(o.app_url_)),
      host_(std::move(o.host_)),
      port_(std::move(o.port_)),
      admin_user_(std::move(o.admin_user_)) {}

Database::~Database() {
  if (name_.empty()) return;
  // A destructor cannot return the failure, so it is printed to stderr.
  if (auto e = AdminExec(server_url_, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)")) {
    std::fprintf(stderr, "pgtest: drop database %s: %s\n", name_.c_str(), e.message().c_str());
  }
}

// Host, port and admin user come from the server URL; only the login role and extra parameters
// vary.
std::string Database::URL(std::string_view user, std::string_view query) const {
  return BuildURL(Target{host_, port_, admin_user_}, user, name_, query);
}

Result<Server> Server::Start() {
  // $1 is the script path. The only stdout line is "dir port", because start_postgres writes to
  // stderr. The URL below always uses the postgres user over TCP on 127.0.0.1.
  auto out = RunCapture({"bash", "-c",
                         "set -e; . \"$1\"; dir=$(mktemp -d /tmp/selvarinth-pgtest-XXXXXX); chmod 755 \"$dir\"; "
                         "port=$(free_port); echo \"$dir $port\"; "
                         "SERVICES_FAST=1 start_postgres \"$dir/pg\" \"$port\" >&2",
                         "pgtest", ServicesScript()});
  if (!out.ok()) return Wrap("pgtest: start server", out.error());
  std::string text = *out;
  std::size_t space = text.find(' ');
  if (space == std::string::npos) return Error::New("pgtest: start server: no address reported");
  Server s;
  s.dir_ = text.substr(0, space);
  std::string port = text.substr(space + 1);
  while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
  s.url_ = "postgres://postgres@127.0.0.1:" + port + "/postgres?sslmode=disable";
  return s;
}

Server::Server(Server&& o) noexcept : dir_(std::exchange(o.dir_, "")), url_(std::move(o.url_)) {}

Server::~Server() {
  if (dir_.empty()) return;
  (void)RunCapture({"bash", "-c", ". \"$1\"; stop_postgres \"$2/pg\" immediate", "pgtest", ServicesScript(), dir_});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Any failure after the database is created returns early, and d's destructor then drops the
// database.
Result<Migrated> OpenMigrated(const std::string& server_url) {
  auto d = Database::CreateMigrated(server_url);
  if (!d.ok()) return d.error();
  auto admin = db::Connect(Context(), d->AdminURL());
  if (!admin.ok()) return Wrap("pgtest: connect as superuser", admin.error());
  auto app = db::Connect(Context(), d->AppURL());
  if (!app.ok()) return Wrap("pgtest: connect as selvarinth_app", app.error());
  return Migrated{std::move(*d), std::move(*admin), std::move(*app)};
}

}  // namespace selvarinth::pgtest
