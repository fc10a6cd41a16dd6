// The selvarinth-seed program as the local run calls it.
#include <gtest/gtest.h>

#include "internal/pgtest/pgtest.h"
#include "internal/testutil/process.h"

namespace selvarinth::ops {
namespace {

using namespace std::chrono_literals;
using testutil::BaseEnv;
using testutil::Process;

// Runs the built program twice against an unmigrated database. The first run migrates and creates
// the owner. The second finds the owner and still exits 0, printing the same login block.
TEST(SeedProgram, MigratesSeedsOnceAndPrintsTheLogin) {
  auto db = pgtest::Database::Create();  // not migrated: the program does that
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto env = BaseEnv({{"SELVARINTH_DATABASE_URL", db->AdminURL()}});
  const std::vector<std::string> args = {"--tenant-slug", "demo", "--tenant-name=Demo", "--email",
                                         "owner@demo.test", "--password", "demo pass"};
  const std::string login = "log in with:\n  tenant slug: demo\n  e-mail:      owner@demo.test\n  password:    demo pass\n";

  Process first(SELVARINTH_SEED_BIN, args, env);
  ASSERT_EQ(first.Wait(60s), 0) << first.Stdout() << first.Stderr();
  EXPECT_EQ(first.Stdout(), "owner owner@demo.test created in tenant demo\n" + login);

  // Same arguments and environment as the first run.
  Process second(SELVARINTH_SEED_BIN, args, env);
  ASSERT_EQ(second.Wait(60s), 0) << second.Stderr();
  EXPECT_EQ(second.Stdout(),
            "owner owner@demo.test already present; nothing to do (its password is the one it was created with)\n" +
                login);

  // Exit status 2 for flag errors and 1 when migration fails. The URL on port 1 points at an
  // unreachable server.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    const char* err;
  } cases[] = {
      {{"--tenant-slug", "demo", "--email", "a@b.test"}, {}, 2, "--tenant-slug, --email and --password are required"},
      {{"--tenant-slug", "demo", "--email", "a@b.test", "--colour", "red"}, {}, 2, "unknown flag --colour"},
      {{"--tenant-slug"}, {}, 2, "flag --tenant-slug needs a value"},
      {{"--tenant-slug", "demo", "--email", "x@demo.test"},
       {{"SELVARINTH_SEED_PASSWORD", "from env"}, {"SELVARINTH_DATABASE_URL", db->AdminURL()}}, 0, ""},
      {{"--tenant-slug", "demo", "--email", "a@b.test", "--password", "pw"},
       {{"SELVARINTH_DATABASE_URL", "postgres://postgres@127.0.0.1:1/none?sslmode=disable"}}, 1,
       "selvarinth-seed: migration failed: "},
  };
  // The env case sets the password through SELVARINTH_SEED_PASSWORD instead of --password, in the
  // tenant already seeded above. Its empty err matches any stderr, since find("") is 0.
  for (const auto& c : cases) {
    Process p(SELVARINTH_SEED_BIN, c.args, BaseEnv(c.env));
    auto status = p.Wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.err), std::string::npos) << p.Stderr();
  }
}

}  // namespace
}  // namespace selvarinth::ops
