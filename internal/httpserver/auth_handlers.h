// The session routes: POST /v1/auth/login, /v1/auth/refresh,
// /v1/auth/logout and GET /v1/me.
//
// Login answers every kind of refusal (unknown tenant or user, wrong
// password, malformed stored hash, inactive account, database trouble) with
// the same 401 "invalid credentials", and each costs one argon2id
// derivation, so neither the answer nor its time tells which accounts
// exist. Derivations run on a pool of one slot per core; queued logins
// wait as long as their request lives.
//
// The handlers keep a pointer to `deps`, which must outlive them (the
// Server owns both). Thread-safe.
#pragma once

#include "internal/httpcore/http.h"

namespace selvarinth::httpserver {

struct Deps;

// Computes the timing hash once, here, before the route is served (when
// the store and the issuer are present; without them login answers 503).
httpcore::Handler loginHandler(const Deps& deps);
httpcore::Handler refreshHandler(const Deps& deps);
httpcore::Handler logoutHandler(const Deps& deps);
// Never blocks: it only reads the Claims of the request context.
void meHandler(httpcore::ResponseWriter& w, httpcore::Request& r);

}  // namespace selvarinth::httpserver
