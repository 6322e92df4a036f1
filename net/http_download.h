#pragma once
// Downloads a URL into a file over HTTP or HTTPS (libcurl): certificates checked against the
// system's store, redirects followed up to a bound, connect, stall and total time limits and a
// size limit. Every way a download can end gives a result: success, or a text for the editor
// beginning with "_" (the status line of a refusal such as "_HTTP/1.1 404 Not Found", or what
// went wrong).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>

#include "platform/thread.h"

namespace vek::net {

struct HttpOptions {
  unsigned connectTimeLimitMs = 10000;
  // A download that receives nothing for this long (since the request, or since the last piece
  // of the reply) ends as failed.
  unsigned stallTimeLimitMs = 10000;
  // A download that goes over either ends as failed: a server may send without end, or a few
  // bytes a second for ever.
  uint64_t sizeLimitBytes = uint64_t(1) << 30;
  unsigned timeLimitMs = 600000;
  long maxRedirects = 10;
  // A certificate file to trust instead of the system's store; empty in the engine. Tests set
  // it to trust a certificate they made.
  std::string caFile;
};

struct HttpResult {
  bool ok = false;
  std::string text;  // empty on success; "_" and the reason otherwise
};

// The URL as it may go on the wire, or nothing when it is not an http:// or https:// URL with
// a plain host name or address (and optional port). Blanks, control characters, non-ASCII
// bytes and the characters URLs may not carry raw are percent-encoded in the path and query.
std::optional<std::string> safeUrl(const std::string& url);

// `text` with every byte that `keep` refuses written as "%XX" (upper-case hexadecimal digits).
// keep(text, i) is asked about byte i and may look at the bytes around it.
std::string percentEncoded(std::string_view text,
                           bool (*keep)(std::string_view text, std::size_t i));

// Counters a download updates as it goes, readable from any thread.
struct HttpProgress {
  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> total{-1};  // -1 while the length is unknown
  std::atomic<bool> cancel{false};
};

// Downloads on the calling thread. On failure the file is removed.
HttpResult httpDownload(const std::string& url, const std::string& fileName,
                        const HttpOptions& options = {}, HttpProgress* progress = nullptr);

// One download on a worker thread of its own, as the download cache runs them: start it, poll
// finished() and read result() once it has. Destroying it cancels the download and joins.
class HttpDownloadWorker {
 public:
  static constexpr std::size_t kStackBytes = 512 * 1024;

  HttpDownloadWorker() = default;
  ~HttpDownloadWorker();
  HttpDownloadWorker(const HttpDownloadWorker&) = delete;
  HttpDownloadWorker& operator=(const HttpDownloadWorker&) = delete;

  // False when the thread could not be created.
  bool start(std::string url, std::string fileName, HttpOptions options = {});
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Valid once finished() holds.
  HttpResult result() const;
  const HttpProgress& progress() const { return progress_; }
  void cancel() { progress_.cancel.store(true); }
  void join() { thread_.join(); }

 private:
  HttpProgress progress_;
  std::atomic<bool> finished_{false};
  mutable std::mutex resultLock_;
  HttpResult result_;
  Thread thread_;
};

}  // namespace vek::net
