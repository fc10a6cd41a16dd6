/*
 * Runs one HTTP exchange on libcurl's multi interface, driven by the calling thread. HandlePool
 * keeps up to kMaxIdle reset pairs of multi and easy handles. A Transfer takes one pair when built
 * and gives it back when destroyed. Start sets the options, adds the easy handle and drives until
 * the final response headers arrive. Read then pulls body bytes into the caller's buffer, and
 * Finish drains the rest into a string. The curl callbacks OnHeader, OnWrite and OnRead run inside
 * Drive on the same thread and share the Transfer's fields with it.
 */
#include "internal/storage/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace selvarinth::storage {
namespace {

// Give destroys a returned pair instead of keeping it once this many pairs are already idle.
constexpr std::size_t kMaxIdle = 16;
constexpr long kConnectTimeoutMs = 10'000;
// A transfer that moves less than a byte per second for a minute is dead.
constexpr long kLowSpeedTime = 60;
constexpr long kDownloadBuffer = 256 * 1024;
constexpr long kUploadBuffer = 1024 * 1024;
// Longest single curl_multi_poll wait: Drive rechecks the context at least this often, even if no
// wakeup arrives.
constexpr auto kPollSlice = std::chrono::milliseconds(1000);
// Cap on the body bytes of a response with status 300 or above that OnWrite keeps when not
// collecting.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Casts the void* handles stored in HandlePool::Handles back to their curl types.
CURLM* M(void* p) { return static_cast<CURLM*>(p); }
CURL* E(void* p) { return static_cast<CURL*>(p); }

std::once_flag global_init;

// Strips leading spaces and tabs, and trailing CR and LF as well, because header lines arrive with
// their line ending. For example, the value part " 12\r\n" of "Content-Length: 12\r\n" becomes
// "12".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

HandlePool::HandlePool() {
  // curl_global_init runs once per process, before any pool creates handles.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HandlePool::~HandlePool() {
  for (auto& h : idle_) {
    curl_easy_cleanup(E(h.easy));
    curl_multi_cleanup(M(h.multi));
  }
}

// Reuses the most recently returned pair. The lock covers only the idle list, so creating new
// handles happens outside it.
Result<HandlePool::Handles> HandlePool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Handles h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  Handles h{curl_multi_init(), curl_easy_init()};
  // If only one of the two handles was created, it is freed so that nothing leaks.
  if (h.multi == nullptr || h.easy == nullptr) {
    if (h.easy) curl_easy_cleanup(E(h.easy));
    if (h.multi) curl_multi_cleanup(M(h.multi));
    return Error::New("curl: cannot create handles");
  }
  return h;
}

void HandlePool::Give(Handles h) {
  // The reset keeps the multi handle's connection cache for the next user.
  curl_easy_reset(E(h.easy));
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(E(h.easy));
  curl_multi_cleanup(M(h.multi));
}

// Lets a cancellation wake the poll of a transfer on another thread, and
// never touches the multi handle once the transfer let go of it.
struct Transfer::Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

// If Take fails, the error is kept for Start to return, and h_ stays empty, so the destructor
// gives nothing back.
Transfer::Transfer(std::shared_ptr<HandlePool> pool, const Context& ctx) : pool_(std::move(pool)), ctx_(ctx) {
  auto h = pool_->Take();
  if (!h.ok()) {
    setup_error_ = h.error();
    return;
  }
  h_ = *h;
  waker_ = std::make_shared<Waker>();
  waker_->multi = M(h_.multi);
  // The callback captures the shared Waker rather than this, so it stays valid even if it fires
  // while the Transfer is being destroyed. It wakes the poll only while multi is still set.
  on_cancel_ = ctx_.OnCancel([w = waker_] {
    std::lock_guard lock(w->mu);
    if (w->multi) curl_multi_wakeup(w->multi);
  });
}

Transfer::~Transfer() {
  // The callback is dropped first, and multi is then cleared under the lock. A wakeup already
  // running therefore finishes before the handles return to the pool.
  on_cancel_.Reset();
  if (waker_) {
    std::lock_guard lock(waker_->mu);
    waker_->multi = nullptr;
  }
  if (h_.easy) {
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(M(h_.multi), E(h_.easy));
    pool_->Give(h_);
  }
  // Freed only after Give has reset the easy handle, so curl no longer points at the list. The
  // pointer is null when Start never built one.
  curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

// curl calls this once per header line, including the status line and the blank line that ends
// each response block. For "HTTP/1.1 404 Not Found" the space is at 8, digits 9 to 11 give 404,
// and a short or non-numeric code leaves only the leading digits.
std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after "100 Continue" or similar) starts afresh.
    t->headers_.clear();
    t->status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->status_ = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // A redirect that libcurl is about to follow is not the final answer.
    bool followed = t->max_redirects_ > 0 && !t->Header("location").empty() &&
                    (t->status_ == 301 || t->status_ == 302 || t->status_ == 303 || t->status_ == 307 ||
                     t->status_ == 308);
    // A 1xx reply such as 100 Continue never completes the headers; the next status line starts
    // over.
    if (t->status_ >= 200 && !followed) t->headers_done_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(Trim(line.substr(0, colon)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t->headers_.emplace_back(std::move(name), std::string(Trim(line.substr(colon + 1))));
  }
  // Returning any other count makes curl abort the transfer.
  return size * n;
}

// In collecting mode, or for a status of 300 or above, OnWrite keeps up to the limit, discards the
// rest and still reports every byte consumed so the exchange runs on. Otherwise it copies into
// Read's buffer. With cap_ 100 and a 250-byte chunk, 100 go to the buffer and 150 to pending_.
std::size_t Transfer::OnWrite(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  if (t->collect_ || t->status_ >= 300) {
    std::size_t limit = t->collect_ ? t->collect_limit_ : kErrorBodyLimit;
    if (t->collected_.size() < limit) t->collected_.append(data, std::min(len, limit - t->collected_.size()));
    return len;
  }
  // With no waiting buffer, or a full one, curl is paused and keeps this chunk to deliver again on
  // resume.
  if (t->target_ == nullptr || t->got_ == t->cap_) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t k = std::min(len, t->cap_ - t->got_);
  std::memcpy(t->target_ + t->got_, data, k);
  t->got_ += k;
  // Read drains pending_ before it sets a target, so pending_ is empty here and the assignment
  // overwrites nothing.
  if (k < len) t->pending_.assign(data + k, len - k);
  return len;
}

// A memory body is copied from mem_, and mem_ is advanced; returning 0 ends the upload. A Reader
// body is capped at src_left_. A read error, or an early end such as "source ended after 6 of 10
// bytes", aborts the upload, and the cause is kept in src_error_.
std::size_t Transfer::OnRead(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t want = size * n;
  if (t->src_ == nullptr) {
    std::size_t k = std::min(want, t->mem_.size());
    std::memcpy(data, t->mem_.data(), k);
    t->mem_.remove_prefix(k);
    return k;
  }
  if (t->src_left_ == 0) return 0;
  want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), t->src_left_));
  auto got = t->src_->Read(data, want);
  if (!got.ok()) {
    t->src_error_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    t->src_error_ = Errorf("source ended after {} of {} bytes", t->src_size_ - t->src_left_, t->src_size_);
    return CURL_READFUNC_ABORT;
  }
  t->src_left_ -= static_cast<std::int64_t>(*got);
  return *got;
}

// Each round checks the predicate and the context, lets curl work, records completion, and then
// polls. The poll wait is at most kPollSlice and at most the time left before the deadline. It is
// rounded up, so 0.3 ms left waits 1 ms instead of spinning at 0.
template <typename Pred>
Error Transfer::Drive(Pred done) {
  for (;;) {
    if (done() || done_) return {};
    if (Error err = ctx_.Err()) return err;
    int running = 0;
    CURLMcode mc = curl_multi_perform(M(h_.multi), &running);
    if (mc != CURLM_OK) return Errorf("{} {}: {}", method_, url_, curl_multi_strerror(mc));
    int left = 0;
    // Each multi handle carries only this easy handle, so a DONE message always belongs to this
    // transfer.
    while (CURLMsg* msg = curl_multi_info_read(M(h_.multi), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done() || done_) return {};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (auto remaining = ctx_.Remaining()) {
      if (*remaining <= Clock::duration::zero()) return ErrDeadlineExceeded;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*remaining));
    }
    mc = curl_multi_poll(M(h_.multi), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return Errorf("{} {}: {}", method_, url_, curl_multi_strerror(mc));
  }
}

// Undoes only a pause that OnWrite set. The caller must set target_ first, because the held chunk
// can arrive before curl_easy_pause returns.
void Transfer::Resume() {
  if (!paused_) return;
  paused_ = false;
  // May hand the held chunk to OnWrite before it returns.
  curl_easy_pause(E(h_.easy), CURLPAUSE_CONT);
}

Error Transfer::TransferError() const {
  // A source failure comes first, since curl then reports only a generic abort code.
  if (src_error_) return src_error_;
  auto code = static_cast<CURLcode>(result_);
  // errbuf_ starts zeroed, so its text is used only when curl wrote a message.
  const char* detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(code);
  return Errorf("{} {}: {}", method_, url_, detail);
}

Error Transfer::Start(HttpRequest req) {
  if (setup_error_) return setup_error_;
  CURL* e = E(h_.easy);
  method_ = req.method;
  url_ = req.url;
  src_ = req.body_reader;
  // src_left_ counts down in OnRead, and src_size_ keeps the total for the early-end message.
  src_left_ = src_size_ = req.body_reader ? req.body_size : 0;
  mem_ = req.body;

  curl_slist* list = nullptr;
  for (const auto& h : req.headers) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Error::New("curl: out of memory");
    }
    list = next;
  }
  header_list_ = list;

  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  max_redirects_ = req.max_redirects;
  // OnHeader needs max_redirects_ to tell a followed redirect from a final answer.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for its timeouts, which matters because transfers run on many
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadBuffer);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "selvarinth-storage");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // HEAD asks for no body. A given body, PUT or POST uploads, and PUT without a body sends 0
  // bytes. A non-PUT upload keeps the verb through CUSTOMREQUEST, and so does any other method
  // except GET.
  if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.body_reader != nullptr || req.has_body || method_ == "PUT" || method_ == "POST") {
    curl_off_t size = req.body_reader ? req.body_size : static_cast<curl_off_t>(req.body.size());
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    if (method_ != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  if (CURLMcode mc = curl_multi_add_handle(M(h_.multi), e); mc != CURLM_OK) {
    return Errorf("{} {}: {}", method_, url_, curl_multi_strerror(mc));
  }
  // A transfer that ends without final headers fails. It reports curl's error if curl failed, and
  // "no response" otherwise.
  if (Error err = Drive([this] { return headers_done_; })) return err;
  if (!headers_done_) {
    if (done_ && result_ != CURLE_OK) return TransferError();
    return Errorf("{} {}: no response", method_, url_);
  }
  return {};
}

std::string_view Transfer::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (n == name) return v;
  }
  return {};
}

Result<std::size_t> Transfer::Read(char* buf, std::size_t n) {
  // Leftover bytes from an earlier chunk are served without driving curl at all.
  if (pending_off_ < pending_.size()) {
    std::size_t k = std::min(n, pending_.size() - pending_off_);
    std::memcpy(buf, pending_.data() + pending_off_, k);
    pending_off_ += k;
    if (pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
    }
    return k;
  }
  target_ = buf;
  cap_ = n;
  got_ = 0;
  Resume();
  Error err = Drive([this] { return got_ > 0; });
  target_ = nullptr;
  // Bytes that arrived win over an error from Drive, so a cancellation shows on the next call.
  if (got_ > 0) return got_;
  if (err) return err;
  if (done_ && result_ != CURLE_OK) return TransferError();
  // The end of the body gives 0, but only after curl finished without error.
  return std::size_t{0};
}

Result<std::string> Transfer::Finish(std::size_t limit) {
  collect_ = true;
  collect_limit_ = limit;
  // Bytes already handed over belong to the document too.
  if (pending_off_ < pending_.size()) collected_.insert(0, pending_.substr(pending_off_, limit));
  pending_.clear();
  pending_off_ = 0;
  Resume();
  // The predicate never holds, so Drive returns only when the exchange ends or fails.
  if (Error err = Drive([] { return false; })) return err;
  if (result_ != CURLE_OK) return TransferError();
  return std::move(collected_);
}

}  // namespace selvarinth::storage
