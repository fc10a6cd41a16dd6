/*
 * Runs statements on one libpq connection without blocking past the caller's context. Open drives
 * libpq's non-blocking connect, and Run encodes arguments and sends them either unnamed or through
 * a per-connection cache of prepared statements. Await collects the results while polling both the
 * socket and an eventfd Waker that the context's cancel callback signals. On cancel or deadline it
 * sends a cancel request and allows kCancelGrace before giving the connection up. broken_ is set
 * on any protocol or transport failure; later Run and RunScript calls then fail with "conn
 * closed", and state() reports Broken.
 */
#include "internal/db/conn.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace selvarinth::db {

// Wakes a thread blocked in poll() when its context is cancelled. Shared
// with the cancel callback, which may still run after the wait ended, so
// the descriptor lives as long as either holds it.
class Waker {
 public:
  // EFD_NONBLOCK makes Drain return at once when the counter is already zero; a failed eventfd
  // leaves fd_ negative, which Open checks.
  Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  // Adds one to the eventfd counter, making fd() readable so a blocked poll returns.
  void Signal() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
  }
  // Reads the counter back to zero so the next poll blocks again.
  void Drain() const {
    std::uint64_t v;
    [[maybe_unused]] auto n = read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

namespace {

// How long a cancelled statement may take to stop before the connection is
// given up, and how long a connection may take to say goodbye.
constexpr auto kCancelGrace = std::chrono::seconds(5);

// Installed by Open so libpq's default processor does not print server notices to stderr.
void DiscardNotice(void*, const char*) {}

// Trims trailing newlines and spaces, folds a newline followed by a tab into one space and any
// other newline into "; ", so "a\n\tb\nc\n" becomes "a b; c".
std::string CleanMessage(const char* raw) {
  std::string m = raw != nullptr ? raw : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  std::string out;
  out.reserve(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\n') {
      if (i + 1 < m.size() && m[i + 1] == '\t') {
        out.push_back(' ');
        ++i;
      } else {
        out += "; ";
      }
    } else {
      out.push_back(m[i]);
    }
  }
  return out;
}

// "ERROR: duplicate key value violates unique constraint "x" (SQLSTATE 23505)".
Error ResultError(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // Without both fields, the whole libpq message is used, cleaned to one line.
  if (primary == nullptr || code == nullptr) {
    std::string m = CleanMessage(PQresultErrorMessage(r));
    return Error::New(m.empty() ? "unknown database error" : m);
  }
  return Errorf("{}: {} (SQLSTATE {})", severity != nullptr ? severity : "ERROR", primary, code);
}

enum class Ready { Socket, Woken, Timeout };

// Waits for `events` on `sock`, for the waker, or until `until`.
Result<Ready> WaitFor(int sock, short events, const Waker* waker, std::optional<Clock::time_point> until) {
  while (true) {
    int timeout_ms = -1;
    if (until) {
      // ceil turns a 0.4 ms remainder into 1 ms, so poll never spins with a zero timeout before
      // the time is up.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return Ready::Timeout;
      // Waits are cut into 60 s slices: with 150 s left, poll waits 60, 60 and 30 s, the remainder
      // being recomputed on each pass.
      timeout_ms = left > 60000 ? 60000 : static_cast<int>(left);
    }
    pollfd fds[2] = {{sock, events, 0}, {waker != nullptr ? waker->fd() : -1, POLLIN, 0}};
    int n = poll(fds, waker != nullptr ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: {}", std::strerror(errno));
    }
    if (n == 0) continue;  // slice over; the loop re-checks the time
    // The waker is checked first, so a cancel that lands together with socket data is reported as
    // Woken.
    if (fds[1].revents != 0) {
      waker->Drain();
      return Ready::Woken;
    }
    return Ready::Socket;
  }
}

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

}  // namespace

Conn::Conn(pg_conn* pg) : pg_(pg), waker_(std::make_shared<Waker>()) {
  created_at = last_used = Clock::now();
}

Conn::~Conn() {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  PQfinish(pg_);
}

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const PoolConfig& cfg) {
  if (auto e = ctx.Err()) return e;
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : cfg.params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname is 0, so a dbname value is taken as a plain name and never parsed as a
  // connection string.
  PGconn* pg = PQconnectStartParams(keys.data(), values.data(), 0);
  if (pg == nullptr) return Error::New("out of memory");
  std::unique_ptr<Conn> conn(new Conn(pg));
  // Checked once conn exists, so its destructor finishes the libpq connection on this early
  // return.
  if (conn->waker_->fd() < 0) return Errorf("eventfd: {}", std::strerror(errno));
  if (PQstatus(pg) == CONNECTION_BAD) return conn->ConnectionError();
  PQsetNoticeProcessor(pg, DiscardNotice, nullptr);

  std::optional<Clock::time_point> until = ctx.Deadline();
  // The connect timeout can shorten the context's deadline but never extend it.
  if (cfg.connect_timeout > Duration::zero()) until = Earliest(until, Clock::now() + cfg.connect_timeout);
  auto waker = conn->waker_;
  // The callback holds its own shared_ptr to the waker, so Signal stays valid even if it fires
  // after this Conn is gone.
  CancelCallback watch = ctx.OnCancel([waker] { waker->Signal(); });

  // libpq's non-blocking connect starts as if PQconnectPoll had asked to wait for writing.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) return conn->ConnectionError();
    short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    auto ready = WaitFor(PQsocket(pg), events, waker.get(), until);
    if (!ready.ok()) return ready.error();
    if (*ready == Ready::Woken && ctx.Done()) return ctx.Err();
    if (*ready == Ready::Timeout) {
      if (auto e = ctx.Err()) return e;
      return Error::New("timeout expired");
    }
    status = PQconnectPoll(pg);
  }
  const char* idt = PQparameterStatus(pg, "integer_datetimes");
  if (idt == nullptr || std::strcmp(idt, "on") != 0) {
    return Error::New("server uses floating-point timestamps, which are not supported");
  }
  // Await relies on this handle to stop a running statement.
  conn->cancel_ = PQgetCancel(pg);
  conn->cache_capacity_ = static_cast<std::size_t>(cfg.statement_cache_capacity);
  return conn;
}

Error Conn::ConnectionError() {
  broken_ = true;
  std::string m = CleanMessage(PQerrorMessage(pg_));
  return Error::New(m.empty() ? "connection lost" : m);
}

// libpq's ACTIVE status means a command is still running; any unknown status counts as broken.
Conn::State Conn::state() const {
  if (broken_ || PQstatus(pg_) != CONNECTION_OK) return State::Broken;
  switch (PQtransactionStatus(pg_)) {
    case PQTRANS_IDLE:
      return State::Idle;
    case PQTRANS_INTRANS:
      return State::InTx;
    case PQTRANS_INERROR:
      return State::InFailedTx;
    case PQTRANS_ACTIVE:
      return State::Busy;
    default:
      return State::Broken;
  }
}

// A zero-timeout poll: true only while nothing is waiting to be read on the socket.
bool Conn::Quiet() const {
  pollfd p{PQsocket(pg_), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// Fills the four parallel arrays libpq expects: a null argument gets a null value pointer, and
// format 1 marks binary data. The first argument holding a NUL fails the call, numbered from $1.
Error Conn::Encode(std::span<const Arg> args, Params* p) {
  std::size_t n = args.size();
  p->types.resize(n);
  p->values.resize(n);
  p->lengths.resize(n);
  p->formats.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Arg& a = args[i];
    if (!a.valid()) return Errorf("db: argument ${} holds a NUL byte, which text cannot store", i + 1);
    p->types[i] = a.type();
    p->values[i] = a.null() ? nullptr : a.data().c_str();
    p->lengths[i] = static_cast<int>(a.data().size());
    p->formats[i] = a.binary() ? 1 : 0;
  }
  return Error();
}

Result<Rows> Conn::RunUnnamed(const Context& ctx, const std::string& sql, const Params& p) {
  // The final 1 asks for every result in binary format.
  if (PQsendQueryParams(pg_, sql.c_str(), static_cast<int>(p.types.size()), p.types.data(), p.values.data(),
                        p.lengths.data(), p.formats.data(), 1) == 0) {
    return ConnectionError();
  }
  return Await(ctx);
}

Result<Rows> Conn::RunPrepared(const Context& ctx, const std::string& sql, const Params& p) {
  // The key is the raw bytes of the parameter type OIDs followed by the SQL, so the same text with
  // different argument types gets its own statement.
  std::string key(reinterpret_cast<const char*>(p.types.data()), p.types.size() * sizeof(unsigned));
  key += sql;
  // Taken before anything is sent, because inside a transaction the failed statement has already
  // aborted it and a retry could not succeed.
  const bool outside_tx = state() == State::Idle;
  for (int attempt = 0;; ++attempt) {
    auto it = prepared_.find(key);
    if (it == prepared_.end()) {
      // A full cache evicts nothing; statements not yet cached simply run unnamed.
      if (prepared_.size() >= cache_capacity_) return RunUnnamed(ctx, sql, p);
      std::string name = "selvarinth_" + std::to_string(next_statement_++);
      if (PQsendPrepare(pg_, name.c_str(), sql.c_str(), static_cast<int>(p.types.size()), p.types.data()) == 0) {
        return ConnectionError();
      }
      auto prepared = Await(ctx);
      if (!prepared.ok()) return prepared.error();
      it = prepared_.emplace(key, std::move(name)).first;
    }
    if (PQsendQueryPrepared(pg_, it->second.c_str(), static_cast<int>(p.types.size()), p.values.data(),
                            p.lengths.data(), p.formats.data(), 1) == 0) {
      return ConnectionError();
    }
    auto r = Await(ctx);
    if (r.ok()) return r;
    // 26000: the statement is gone (DEALLOCATE, DISCARD); 0A000: "cached
    // plan must not change result type" after its table changed.
    std::string code = SQLState(r.error());
    // Any other error is returned as is; the two stale-statement codes drop the cache entry.
    if (code != "26000" && code != "0A000") return r;
    prepared_.erase(it);
    // At most one retry, only when the connection was and still is outside a transaction; the next
    // pass prepares the statement again under a fresh name.
    if (attempt > 0 || !outside_tx || state() != State::Idle) return r;
  }
}

Result<Rows> Conn::Run(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (auto e = ctx.Err()) return e;
  if (broken_) return Error::New("conn closed");
  Params p;
  if (auto e = Encode(args, &p)) return e;
  std::string text(sql);  // libpq wants a terminated string
  // Statements without arguments are mostly transaction control; they gain
  // nothing from being prepared.
  if (cache_capacity_ == 0 || args.empty()) return RunUnnamed(ctx, text, p);
  return RunPrepared(ctx, text, p);
}

Error Conn::RunScript(const Context& ctx, std::string_view script) {
  if (auto e = ctx.Err()) return e;
  if (broken_) return Error::New("conn closed");
  std::string text(script);
  // libpq reads the script as a C string and would stop at the NUL, so it is refused here.
  if (text.find('\0') != std::string::npos) return Error::New("db: script holds a NUL byte");
  if (PQsendQuery(pg_, text.c_str()) == 0) return ConnectionError();
  auto r = Await(ctx);
  return r.ok() ? Error() : r.error();
}

Result<Rows> Conn::Await(const Context& ctx) {
  auto waker = waker_;
  CancelCallback watch = ctx.OnCancel([waker] { waker->Signal(); });
  std::shared_ptr<pg_result> first;
  Error err;
  Error ctx_err;  // set once a cancel request went out
  std::optional<Clock::time_point> give_up;

  // Saves the error the caller will see, starts the grace period and sends a cancel request; the
  // loop keeps reading until the server answers or the grace runs out.
  auto cancel = [&](Error why) {
    ctx_err = std::move(why);
    give_up = Clock::now() + kCancelGrace;
    char buf[256];
    if (cancel_ == nullptr || PQcancel(cancel_, buf, sizeof buf) == 0) {
      // Without a cancel request the statement cannot be stopped; the
      // connection is abandoned instead.
      broken_ = true;
    }
  };

  while (true) {
    // Once a cancel was sent, the context's error is returned instead of a bare "conn closed".
    if (broken_) return ctx_err ? ctx_err : Error::New("conn closed");
    // Reads every result libpq has ready without blocking; PQgetResult returning null marks the
    // end of the command.
    while (PQisBusy(pg_) == 0) {
      PGresult* r = PQgetResult(pg_);
      if (r == nullptr) {
        if (err) {
          // A query-cancelled error caused by the cancel request sent here is replaced with the
          // context's error.
          if (ctx_err && SQLState(err) == sqlstate::kQueryCanceled) return ctx_err;
          return err;
        }
        return Rows(first);
      }
      switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          // Only the first successful result becomes the rows; any later ones are cleared.
          if (!first) {
            first.reset(r, PQclear);
            r = nullptr;
          }
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // COPY is never used here; the protocol state cannot be recovered.
          PQclear(r);
          broken_ = true;
          return Error::New("db: COPY is not supported");
        default:
          // The first error is kept, and the remaining results are still read until libpq reports
          // the end.
          if (!err) err = ResultError(r);
          break;
      }
      if (r != nullptr) PQclear(r);
    }

    // Once a cancel went out, only the grace deadline counts.
    std::optional<Clock::time_point> until = give_up ? give_up : ctx.Deadline();
    auto ready = WaitFor(PQsocket(pg_), POLLIN, waker.get(), until);
    if (!ready.ok()) {
      broken_ = true;
      return ready.error();
    }
    if (*ready == Ready::Timeout) {
      if (give_up) {
        // The connection is marked broken, and the next pass returns the saved context error.
        broken_ = true;  // the server did not answer the cancel request
        continue;
      }
      // The first timeout with no cancel yet sent: ErrDeadlineExceeded when the context reports no
      // error of its own.
      cancel(ctx.Err() ? ctx.Err() : ErrDeadlineExceeded);
      continue;
    }
    if (*ready == Ready::Woken) {
      // A wake after the cancel was sent, or one without a finished context, just loops back.
      if (!give_up && ctx.Done()) cancel(ctx.Err());
      continue;
    }
    // A failed read means the connection is gone: it is marked broken, and a pending context error
    // takes precedence.
    if (PQconsumeInput(pg_) == 0) {
      Error lost = ConnectionError();
      return ctx_err ? ctx_err : lost;
    }
  }
}

}  // namespace selvarinth::db
