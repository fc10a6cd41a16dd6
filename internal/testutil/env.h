// Helpers for integration tests that need the services started by
// scripts/with-services.sh. A missing service is a loud failure, never a
// silent skip: the test program exits with status 1 and says why.
#pragma once

#include <string>

namespace selvarinth::testutil {

// The value of `name` (SELVARINTH_TEST_DATABASE_URL, SELVARINTH_TEST_REDIS_URL,
// ...); exits the test program when it is unset.
std::string RequireEnv(const char* name);

// SELVARINTH_TEST_REDIS_URL with its database number replaced by `db`, so
// test programs running side by side keep their keys apart. Numbers in use:
// 1 redis, 2 queue, 3 progress, 4 httpserver, 5 events, 6 worker, 7 e2e,
// 8 ingest, 9 webhooks, 10 edge, 11 ops, 12 auth.
std::string RedisURL(int db);

// A loopback TCP port nothing listens on at the moment of the call.
int FreePort();

}  // namespace selvarinth::testutil
