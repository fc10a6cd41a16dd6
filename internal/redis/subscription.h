// A publish/subscribe subscription on a connection of its own, made by
// Client::Subscribe. Messages are read one at a time with Receive; closing
// (or destroying) the subscription closes its connection, which ends it on
// the server.
//
// Thread-safety: one thread calls Receive; Close may be called from any
// thread at any time and wakes a blocked Receive. Destroy the subscription
// only when no Receive runs.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace selvarinth::redis {

class Conn;

struct Message {
  std::string channel;
  std::string payload;
};

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next message on any subscribed channel, waiting as long as `ctx`
  // allows. Errors:
  //  - the Context's (ErrCanceled, ErrDeadlineExceeded): the subscription
  //    stays usable and the next call goes on where this one stopped;
  //  - ErrClosed once Close was called;
  //  - the connection's failure (the server closed it, a malformed
  //    message): the message stream has ended; every later call repeats it.
  Result<Message> Receive(const Context& ctx);

  // Ends the subscription. Idempotent.
  void Close();

 private:
  friend class Client;
  Subscription(std::unique_ptr<Conn> conn, std::deque<Message> early);

  std::unique_ptr<Conn> conn_;
  std::deque<Message> early_;  // came with the confirmations, not yet received
  Error failed_;               // set once the stream has ended
};

}  // namespace selvarinth::redis
