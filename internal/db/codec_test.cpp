// Values through a real server and back: what the server stores must be
// what the caller meant, and what comes back must equal what went in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/db/pool.h"
#include "internal/pgtest/pgtest.h"

namespace selvarinth::db {
namespace {

using namespace std::chrono_literals;

// One pool to the test server is shared by every test in the suite: SetUpTestSuite opens it once
// and TearDownTestSuite deletes it.
class Codec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = Connect(Context(), pgtest::ServerURL());
    ASSERT_TRUE(p.ok()) << p.error().message();
    // The pool is taken out of its Result and held through the raw static pointer until
    // TearDownTestSuite deletes it.
    pool_ = std::move(*p).release();
  }
  static void TearDownTestSuite() { delete pool_; }

  // `SELECT <expr>` with one argument, scanned into T.
  template <typename T>
  Result<T> Echo(std::string_view sql, Arg arg) {
    // Sends the one argument, scans the single column of the single row into a value-initialised
    // T, and turns any scan error into a failed Result.
    T out{};
    if (auto e = pool_->QueryRow(ctx_, sql, {std::move(arg)}).Scan(&out)) return e;
    return out;
  }

  Context ctx_;
  static Pool* pool_;
};
Pool* Codec::pool_ = nullptr;

TEST_F(Codec, TextArraysKeepEveryElementIntact) {
  // Each list mixes elements that the server's text array syntax treats specially: empty strings,
  // commas, quotes, backslashes, braces, whitespace and the word NULL.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"a,b", "c"},
      {"quo\"te", "back\\slash", "both\\\"", "{braces}", "(parens)"},
      {" leading", "trailing ", "in ner", "\ttab", "new\nline"},
      {"NULL", "null", "Null"},
      {"ünïcødé", "日本"},
  };
  for (const auto& in : cases) {
    // The server sees the intended elements...
    auto rows = pool_->Query(ctx_, "SELECT unnest($1::text[])", {in});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> seen;
    while (rows->Next()) {
      std::optional<std::string> s;
      ASSERT_FALSE(rows->Scan(&s));
      // The text "NULL" must stay a string and never turn into a SQL NULL.
      ASSERT_TRUE(s.has_value()) << "an element arrived as NULL";
      seen.push_back(*s);
    }
    EXPECT_EQ(seen, in);
    // ...and hands the same list back.
    auto back = Echo<std::vector<std::string>>("SELECT $1::text[]", in);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, in);
  }
}

TEST_F(Codec, ArraysTheServerBuilds) {
  std::vector<std::string> got;
  // The server builds these arrays itself, so only decoding is under test.
  ASSERT_FALSE(pool_->QueryRow(ctx_, "SELECT ARRAY['x,y', 'NULL', '']::text[]").Scan(&got));
  EXPECT_EQ(got, (std::vector<std::string>{"x,y", "NULL", ""}));

  // An array holding a real NULL cannot fill a vector<string>; the error must name the NULL
  // element instead of yielding an empty string.
  Error e = pool_->QueryRow(ctx_, "SELECT ARRAY['a', NULL]::text[]").Scan(&got);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("NULL array element"), std::string::npos) << e.message();
  // A two-dimensional array is refused as well.
  e = pool_->QueryRow(ctx_, "SELECT ARRAY[ARRAY['a'], ARRAY['b']]::text[]").Scan(&got);
  EXPECT_TRUE(e);
}

TEST_F(Codec, Integers) {
  struct Case {
    const char* sql;
    Arg arg;
    std::int64_t want;
  };
  // Arguments of several widths and signs are cast on the server and scanned into int64; the
  // unsigned 4000000000 exceeds int32 and must still arrive whole as int8.
  const std::vector<Case> cases = {
      {"SELECT $1::int2", std::int16_t{-32768}, -32768},
      {"SELECT $1::int4", std::numeric_limits<std::int32_t>::max(), 2147483647},
      {"SELECT $1::int8", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
      {"SELECT $1::int8", std::uint32_t{4000000000u}, 4000000000},
      {"SELECT 1 LIMIT $1", std::int32_t{5}, 1},
  };
  for (const auto& c : cases) {
    auto got = Echo<std::int64_t>(c.sql, c.arg);
    ASSERT_TRUE(got.ok()) << c.sql << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.sql;
  }
  // Narrowing is checked, never wrapped around.
  auto big = Echo<std::int32_t>("SELECT $1::int8", std::int64_t{1} << 40);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("out of range for int32"), std::string::npos) << big.error().message();
  auto fits = Echo<std::int32_t>("SELECT $1::int8", std::int64_t{-7});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(*fits, -7);
}

TEST_F(Codec, Doubles) {
  // -0.0 equals 0.0 under ==, hence the separate sign check; 5e-324 is the smallest positive
  // subnormal double.
  for (double v : {0.1, -0.0, 1e308, 5e-324, 123456.789012345678, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto got = Echo<double>("SELECT $1::float8", v);
    ASSERT_TRUE(got.ok()) << v;
    EXPECT_EQ(*got, v);
    EXPECT_EQ(std::signbit(*got), std::signbit(v)) << v;
  }
  // NaN never compares equal to itself, so it is only checked for being NaN.
  auto nan = Echo<double>("SELECT $1::float8", std::nan(""));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST_F(Codec, TimesKeepMicrosecondsAcrossTheEpochs) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // Instants on both sides of the server's 2000 epoch and of the Unix epoch, plus the two
  // extremes, which stand for the infinities and must round-trip exactly.
  const std::vector<Time> cases = {
      Time(sys_days(2024y / 3 / 15) + 13h + 14min + 15s + 123456us),
      Time(sys_days(1999y / 12 / 31) + 23h + 59min + 59s + 999999us),  // before the server's epoch
      Time(sys_days(1960y / 1 / 1) + 1us),                              // before the Unix epoch
      Time(sys_days(2000y / 1 / 1)),
      Time::max(),  // infinity
      Time::min(),  // -infinity
  };
  for (const auto& t : cases) {
    auto got = Echo<Time>("SELECT $1::timestamptz", t);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, t) << t.time_since_epoch().count();
  }
  // What the server stores is the same instant.
  auto text = Echo<std::string>("SELECT to_char($1::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')",
                                Time(sys_days(1999y / 12 / 31) + 23h + 59min + 59s + 999999us));
  // The server, formatting in UTC, must show the very instant that was sent, to the microsecond.
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "1999-12-31 23:59:59.999999");
  // Sub-microsecond parts are cut towards the past, never rounded up.
  auto cut = Echo<Time>("SELECT $1::timestamptz", Time(sys_days(2000y / 1 / 1)) - 1ns);
  // One nanosecond before midnight is cut to one microsecond before, never rounded up to midnight.
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, Time(sys_days(2000y / 1 / 1)) - 1us);
  // The upper extreme is stored as the server's infinity, as its text form shows.
  auto inf = Echo<std::string>("SELECT $1::timestamptz::text", Time::max());
  ASSERT_TRUE(inf.ok());
  EXPECT_EQ(*inf, "infinity");
  // The result lies in year 3200, and the scan must report an error for it rather than return some
  // other instant.
  auto far = Echo<Time>("SELECT $1::timestamptz + interval '1000 years'", Time(sys_days(2200y / 1 / 1)));
  EXPECT_FALSE(far.ok());
}

TEST_F(Codec, UuidsAndTheZeroUuid) {
  auto id = *Uuid::Parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  auto back = Echo<Uuid>("SELECT $1::uuid", id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, id);
  auto text = Echo<std::string>("SELECT $1::uuid", id);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");

  // A default-constructed Uuid goes to the server as NULL.
  auto is_null = Echo<bool>("SELECT $1::uuid IS NULL", Uuid());
  ASSERT_TRUE(is_null.ok());
  EXPECT_TRUE(*is_null);
  // NullableUuid of that same value also arrives as NULL and scans into an empty NullUuid, while a
  // real id comes back holding it.
  auto none = Echo<NullUuid>("SELECT $1::uuid", NullableUuid(Uuid()));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = Echo<NullUuid>("SELECT $1::uuid", NullableUuid(id));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, id);
}

TEST_F(Codec, JsonAndBytes) {
  // jsonb comes back as the server keeps the document; json verbatim.
  auto jb = Echo<std::string>("SELECT $1::jsonb", std::string(R"({"b":[1,2],"a":"x\"y"})"));
  ASSERT_TRUE(jb.ok()) << jb.error().message();
  // jsonb is stored parsed, so the keys come back reordered, with spaces after colons and commas;
  // json keeps its text byte for byte, double space included.
  EXPECT_EQ(*jb, R"({"a": "x\"y", "b": [1, 2]})");
  auto j = Echo<std::string>("SELECT $1::json", std::string(R"({"b":1,  "a":2})"));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, R"({"b":1,  "a":2})");
  // Malformed JSON is rejected by the server.
  EXPECT_FALSE(Echo<std::string>("SELECT $1::jsonb", std::string("{not json")).ok());

  Bytes all;
  for (int i = 0; i < 256; ++i) all.data.push_back(static_cast<char>(i));
  auto b = Echo<Bytes>("SELECT $1::bytea", all);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*b, all);
  // All 256 byte values round-trip, and length() confirms the server holds 256 raw bytes, not an
  // escaped text form.
  auto len = Echo<std::int32_t>("SELECT length($1::bytea)", all);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 256);
}

TEST_F(Codec, NullsAndOptionals) {
  std::optional<std::int64_t> n;
  std::optional<std::string> s = "stale";
  // An empty optional and nullptr both send NULL, and the scan empties the optional that held
  // "stale".
  ASSERT_FALSE(pool_->QueryRow(ctx_, "SELECT $1::int8, $2::text", {std::optional<std::int64_t>(), nullptr}).Scan(&n, &s));
  EXPECT_FALSE(n.has_value());
  EXPECT_FALSE(s.has_value());
  ASSERT_FALSE(pool_->QueryRow(ctx_, "SELECT $1::int8", {std::optional<std::int64_t>(42)}).Scan(&n));
  EXPECT_EQ(n, 42);

  std::string plain;
  std::int32_t i = 0;
  // NULL into a plain string is an error naming the zero-based column index and the column's name.
  Error e = pool_->QueryRow(ctx_, "SELECT 1::int4 AS one, NULL::text AS missing").Scan(&i, &plain);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "db: scan column 1 (missing): cannot scan NULL into string");
}

TEST_F(Codec, MisuseIsReportedNotGuessed) {
  std::int32_t a = 0, b = 0;
  // Fewer destinations than columns is an error, never a partial scan.
  Error e = pool_->QueryRow(ctx_, "SELECT 1, 2, 3").Scan(&a, &b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "db: scan: 2 destinations for 3 columns");

  bool flag = false;
  // Type 25 is the server's OID for text, which has no conversion into bool.
  e = pool_->QueryRow(ctx_, "SELECT 'yes'::text").Scan(&flag);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("cannot scan type 25 into bool"), std::string::npos) << e.message();

  // A NUL byte cannot be stored in text: refused before anything is sent.
  auto r = pool_->Exec(ctx_, "SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "db: argument $1 holds a NUL byte, which text cannot store");
  // A NUL inside an array element is refused as well.
  auto arr = pool_->Exec(ctx_, "SELECT $1::text[]", {std::vector<std::string>{"ok", std::string("\0", 1)}});
  EXPECT_FALSE(arr.ok());

  // A query that yields no row gives exactly ErrNoRows.
  e = pool_->QueryRow(ctx_, "SELECT 1 WHERE false").Scan(&a);
  EXPECT_EQ(e, ErrNoRows);
}

}  // namespace
}  // namespace selvarinth::db
