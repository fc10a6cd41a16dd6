// selvarinth-seed: makes sure a tenant and its owner account exist, so a
// fresh installation (or a local run) can be logged into at once.
//
//   selvarinth-seed --tenant-slug demo --tenant-name Demo --email owner@demo.test --password '...'
//
// Reads SELVARINTH_DATABASE_URL (a role that may migrate and that row-level
// security does not restrict), applies the migrations, then seeds: an
// existing owner is left untouched. The password may also come from
// SELVARINTH_SEED_PASSWORD, which keeps it out of the process list.
// Exit statuses: 0 success, 1 failure, 2 usage error.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/db/migrate.h"
#include "internal/db/pool.h"
#include "internal/ops/seed.h"
#include "internal/store/store.h"

namespace {

using namespace selvarinth;

constexpr char kUsage[] =
    "usage: selvarinth-seed --tenant-slug SLUG [--tenant-name NAME] --email EMAIL --password PASSWORD\n"
    "  (the password may come from SELVARINTH_SEED_PASSWORD instead)\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "selvarinth-seed: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

int fail(const char* step, const Error& err) {
  std::fprintf(stderr, "selvarinth-seed: %s: %s\n", step, err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> flags{
      {"tenant-slug", ""}, {"tenant-name", ""}, {"email", ""}, {"password", ""}};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!arg.starts_with("--")) return usage("unexpected argument " + std::string(arg));
    arg.remove_prefix(2);
    std::string value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage("flag --" + std::string(arg) + " needs a value");
    }
    auto it = flags.find(arg);
    if (it == flags.end()) return usage("unknown flag --" + std::string(arg));
    it->second = value;
  }
  if (flags["password"].empty()) flags["password"] = config::Getenv("SELVARINTH_SEED_PASSWORD").value_or("");
  if (flags["tenant-slug"].empty() || flags["email"].empty() || flags["password"].empty()) {
    return usage("--tenant-slug, --email and --password are required");
  }

  auto cfg = config::Load();
  if (!cfg.ok()) return fail("configuration", cfg.error());
  if (auto err = db::Migrate(cfg->DatabaseURL)) return fail("migration failed", err);
  auto pool = db::Connect(Context(), cfg->DatabaseURL);
  if (!pool.ok()) return fail("database connect failed", pool.error());
  store::Store st(**pool);
  auto [created, err] =
      ops::SeedOwner(Context(), &st, flags["tenant-name"], flags["tenant-slug"], flags["email"], flags["password"]);
  (*pool)->Close();
  if (err) return fail("seed owner", err);

  if (created) {
    std::printf("owner %s created in tenant %s\n", flags["email"].c_str(), flags["tenant-slug"].c_str());
  } else {
    std::printf("owner %s already present; nothing to do (its password is the one it was created with)\n",
                flags["email"].c_str());
  }
  std::printf("log in with:\n  tenant slug: %s\n  e-mail:      %s\n  password:    %s\n", flags["tenant-slug"].c_str(),
              flags["email"].c_str(), flags["password"].c_str());
  return 0;
}
