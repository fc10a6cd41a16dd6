/*
 * Hands out pub/sub messages from a connection of the subscription's own. Messages that came with
 * the subscribe confirmations are returned first from early_; after that, Receive reads the
 * connection and skips confirmations and pongs. A broken connection or an unexpected reply is
 * stored in failed_ and returned again on every later call.
 */
#include "internal/redis/subscription.h"

#include "internal/redis/conn.h"

namespace selvarinth::redis {

Subscription::Subscription(std::unique_ptr<Conn> conn, std::deque<Message> early)
    : conn_(std::move(conn)), early_(std::move(early)) {}

Subscription::~Subscription() = default;

// Shutting the connection down is what ends a Read blocked in another thread's Receive.
void Subscription::Close() { conn_->Shutdown(); }

Result<Message> Subscription::Receive(const Context& ctx) {
  if (failed_) return failed_;
  if (!early_.empty()) {
    Message m = std::move(early_.front());
    early_.pop_front();
    return m;
  }
  for (;;) {
    auto r = conn_->Read(ctx, std::nullopt, /*keep_on_cancel=*/true);
    if (!r.ok()) {
      // A failure that leaves the connection unbroken is taken as the Context ending; it is not
      // stored, so the next call reads on.
      if (!conn_->broken()) return r.error();  // the Context ended; go on next time
      failed_ = r.error();
      return failed_;
    }
    const auto& e = r->elements;
    std::optional<std::string_view> kind = r->IsArray() && !e.empty() ? e[0].Text() : std::nullopt;
    // A message is a three-element array of "message", channel and payload, with both the channel
    // and the payload as text.
    if (kind == "message" && e.size() == 3 && e[1].Text() && e[2].Text()) {
      return Message{e[1].str, e[2].str};
    }
    // Confirmations and the like carry nothing for the reader.
    if (kind == "subscribe" || kind == "unsubscribe" || kind == "pong") continue;
    // Any other reply shuts the connection down and ends the stream for good.
    conn_->Shutdown();
    failed_ = UnexpectedReply("a subscription", *r);
    return failed_;
  }
}

}  // namespace selvarinth::redis
