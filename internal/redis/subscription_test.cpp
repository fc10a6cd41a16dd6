/*
 * Tests subscriptions against the test server. The cases cover ordering across two channels with a
 * binary payload, a deadline that leaves the subscription usable, and Close waking a Receive
 * blocked in another thread. Two more cases cover the server killing the connection and a
 * subscribe refused by ACL; these use throwaway ACL users so one connection can be targeted or
 * denied by user name.
 */
#include "internal/redis/subscription.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/redis/fixture_test.h"

namespace selvarinth::redis {
namespace {

using namespace std::chrono_literals;

using SubscriptionTest = RedisTest;

TEST_F(SubscriptionTest, MessagesArriveInOrderOnEachChannel) {
  std::string a = Unique("chan"), b = Unique("chan");
  auto sub = client_->Subscribe(Context(), {a, b});
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  // The length constructor keeps the NUL, so the payload checks that NUL and CRLF survive the
  // round trip.
  std::string binary("p\0\r\n", 4);
  for (const auto& [ch, msg] : {std::pair{a, std::string("1")}, {b, binary}, {a, std::string("3")}}) {
    auto n = client_->Publish(Context(), ch, msg);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // Publish counts the receivers; 1 shows the server already has the subscription registered.
    EXPECT_EQ(*n, 1) << "the subscription is in place once Subscribe returns";
  }
  for (const auto& [ch, msg] : {std::pair{a, std::string("1")}, {b, binary}, {a, std::string("3")}}) {
    auto m = (*sub)->Receive(Context());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->channel, ch);
    EXPECT_EQ(m->payload, msg);
  }
}

TEST_F(SubscriptionTest, ContextEndLeavesTheSubscriptionUsable) {
  std::string ch = Unique("chan");
  auto sub = client_->Subscribe(Context(), {ch});
  ASSERT_TRUE(sub.ok());
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  auto start = Clock::now();
  EXPECT_EQ((*sub)->Receive(ctx).error(), ErrDeadlineExceeded);
  // The 100 ms deadline against a 1 s bound shows Receive does not wait past its Context.
  EXPECT_LT(Clock::now() - start, 1s);
  cancel();
  ASSERT_TRUE(client_->Publish(Context(), ch, "after").ok());
  auto m = (*sub)->Receive(Context());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->payload, "after");
}

TEST_F(SubscriptionTest, CloseWakesABlockedReceive) {
  auto sub = client_->Subscribe(Context(), {Unique("chan")});
  ASSERT_TRUE(sub.ok());
  std::thread closer([&] {
    // The pause lets Receive block before Close runs.
    std::this_thread::sleep_for(100ms);
    (*sub)->Close();
  });
  auto start = Clock::now();
  auto m = (*sub)->Receive(Context());
  closer.join();
  EXPECT_EQ(m.error(), ErrClosed);
  EXPECT_LT(Clock::now() - start, 1s);
  // Close is final: a later Receive also gets ErrClosed.
  EXPECT_EQ((*sub)->Receive(Context()).error(), ErrClosed);
}

TEST_F(SubscriptionTest, ServerDroppingTheConnectionEndsTheStream) {
  // "&*" grants all channels, so the user can subscribe; the user exists so that CLIENT KILL USER
  // hits only this connection.
  std::string user = AddUser("pw", {"+@all", "~*", "&*"});
  auto client = Connect(Context(), URLWithUser(user + ":pw"));
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto sub = (*client)->Subscribe(Context(), {Unique("chan")});
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(client_->Do(Context(), {"CLIENT", "KILL", "USER", user}).ok());
  auto m = (*sub)->Receive(Context());
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error(), ErrCanceled);
  EXPECT_NE(m.error().message().find("connection closed by server"), std::string::npos) << m.error().message();
  EXPECT_EQ((*sub)->Receive(Context()).error(), m.error()) << "the end is final";
}

TEST_F(SubscriptionTest, RefusedSubscriptionIsTheServersError) {
  // "resetchannels" removes every channel permission, so SUBSCRIBE is refused with NOPERM.
  std::string user = AddUser("pw", {"+@all", "~*", "resetchannels"});
  auto client = Connect(Context(), URLWithUser(user + ":pw"));
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto sub = (*client)->Subscribe(Context(), {Unique("chan")});
  ASSERT_FALSE(sub.ok());
  EXPECT_TRUE(sub.error().Is(ErrServer));
  EXPECT_EQ(sub.error().message().rfind("NOPERM", 0), 0u) << sub.error().message();
}

}  // namespace
}  // namespace selvarinth::redis
