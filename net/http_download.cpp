/*
 * Fetches one http or https address into a file with libcurl and reports the outcome as a flag and
 * a short text. The address is checked and escaped first; the transfer then blocks the calling
 * thread while libcurl's callbacks share one Transfer, in which they count bytes, apply the size
 * and time limits and note why they stopped. Those notes, libcurl's code and the HTTP status
 * together decide the result, and after a failed transfer the file is removed. The worker runs the
 * same call on its own thread and hands the result over under a lock.
 */
#include "net/http_download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"

namespace vek::net {

namespace {

constexpr std::size_t kMaxResultText = 127;  // "_" and the status line, as the editor shows it
constexpr const char* kUserAgent = "Mozilla/3.0 (compatible; Vek)";

// Several worker threads may make their first download at once; call_once lets one run the global
// set-up while the others wait for it.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// host, host:port, [v6], [v6]:port; no user part, nothing else.
bool isValidAuthority(const std::string& authority) {
  std::size_t position = 0;
  if (!authority.empty() && authority[0] == '[') {
    // The shortest bracketed host is "[::]", whose closing bracket is at index 3, so "[]" and
    // "[:]" fail here.
    const auto close = authority.find(']');
    if (close == std::string::npos || close < 3) return false;
    for (std::size_t i = 1; i < close; ++i)
      if (!isHex(authority[i]) && authority[i] != ':' && authority[i] != '.') return false;
    position = close + 1;
  } else {
    while (position < authority.size() && isHostCharacter(authority[position]))
      ++position;
    if (position == 0) return false;
  }
  if (position == authority.size()) return true;
  // What follows the host must be a colon with at least one character after it: "host:" fails, and
  // so does "user@host", which stops at the '@'.
  if (authority[position] != ':' || position + 1 == authority.size()) return false;
  long port = 0;
  for (std::size_t i = position + 1; i < authority.size(); ++i) {
    if (authority[i] < '0' || authority[i] > '9') return false;
    port = port * 10 + (authority[i] - '0');
    // Tested after each digit, so a long run of digits is refused before the number can overflow.
    if (port > 65535) return false;
  }
  return port > 0;
}

// Only text is folded to lower case, so prefix must be given in lower case.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Lives on httpDownload's stack for the length of one transfer; each callback receives its address
// as the user pointer.
struct Transfer {
  std::FILE* file = nullptr;
  std::string statusLine;  // of the last response (the one after any redirects)
  HttpProgress* progress = nullptr;
  CURL* curl = nullptr;
  bool refused = false;  // the final status was not 200: its body is not the file's
  const HttpOptions* options = nullptr;
  uint32_t startMs = 0;
  uint32_t lastPieceMs = 0;  // of the latest header line or piece of the body
  uint64_t written = 0;
  std::string limitReason;  // set when a limit ended the transfer

  // Ends the transfer over the size limit.
  bool overSize(uint64_t bytes) {
    // Exactly the limit still passes. The caller has to stop the transfer itself when this returns
    // true.
    if (bytes <= options->sizeLimitBytes) return false;
    limitReason =
        "over the download size limit of " + std::to_string(options->sizeLimitBytes) + " bytes";
    return true;
  }
  // Ends the transfer over a time limit; libcurl calls the progress function at least about
  // once a second, also while nothing arrives.
  bool overTime() {
    // Unsigned subtraction keeps the elapsed time right when the 32-bit clock wraps: from
    // 0xFFFFFFF0 to 0x10 gives 32 ms.
    const uint32_t now = monotonicMs();
    if (now - startMs >= options->timeLimitMs) {
      limitReason = "over the download time limit of " + seconds(options->timeLimitMs);
      return true;
    }
    if (now - lastPieceMs >= options->stallTimeLimitMs) {
      limitReason = "nothing arrived for " + seconds(options->stallTimeLimitMs);
      return true;
    }
    return false;
  }
  // Drops trailing zeros: 1500 gives "1.5 s" and 30000 gives "30 s".
  static std::string seconds(unsigned ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
  }
};

// Runs once per header line, for redirect responses too, so each new status line replaces the one
// before. The data has no terminating zero, hence the explicit length.
size_t onHeader(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  transfer->lastPieceMs = monotonicMs();
  if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    transfer->statusLine = line;
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  // The status is known by the time body bytes arrive. An error page is stopped here, before any
  // of it reaches the file.
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    transfer->refused = true;
    return 0;  // ends the transfer
  }
  transfer->lastPieceMs = monotonicMs();
  const std::size_t length = size * count;
  // Tested before writing, so the file never grows past the limit even when the server announced
  // no length.
  if (transfer->overSize(transfer->written + length)) return 0;
  transfer->written += length;
  // A short write returns fewer bytes than were offered, which libcurl treats as a write error and
  // ends the transfer.
  return std::fwrite(data, size, count, transfer->file) * size;
}

int onProgress(void* self, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(self);
  // Comes before the null test so that the time limits also hold for callers that pass no progress
  // object.
  if (transfer->overTime()) return 1;
  HttpProgress* progress = transfer->progress;
  if (!progress) return 0;
  progress->received.store(uint64_t(received));
  // libcurl gives 0 while the length is unknown; the stored total is then left as it was.
  if (total > 0) progress->total.store(int64_t(total));
  return progress->cancel.load() ? 1 : 0;
}

HttpResult failed(std::string reason) {
  std::string text = "_" + reason;
  if (text.size() > kMaxResultText) text.resize(kMaxResultText);
  return {false, text};
}

}  // namespace

std::optional<std::string> safeUrl(const std::string& url) {
  std::size_t schemeEnd;
  std::string scheme;
  if (startsWithNoCase(url, "http://")) {
    schemeEnd = 7;
    scheme = "http://";
  } else if (startsWithNoCase(url, "https://")) {
    schemeEnd = 8;
    scheme = "https://";
  } else {
    return std::nullopt;
  }
  const std::size_t authorityEnd = url.find_first_of("/?#", schemeEnd);
  const std::string authority = url.substr(schemeEnd, authorityEnd - schemeEnd);
  if (!isValidAuthority(authority)) return std::nullopt;
  std::string out = scheme + authority;
  if (authorityEnd == std::string::npos) return out;
  // A path and query keep what a URL may carry raw, and the escapes already in them.
  auto raw = [](std::string_view path, std::size_t i) {
    const auto c = static_cast<unsigned char>(path[i]);
    const bool escapedAlready =
        c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2]);
    // The lower bound also keeps a zero byte away from strchr, which would find it as the
    // terminator of the list.
    return c > 0x20 && c < 0x7f && !std::strchr("\"<>\\^`{|}", c) &&
           (c != '%' || escapedAlready);
  };
  return out + percentEncoded(std::string_view(url).substr(authorityEnd), raw);
}

std::string percentEncoded(std::string_view text,
                           bool (*keep)(std::string_view text, std::size_t i)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15: 0xE9 becomes "%E9".
    const auto c = static_cast<unsigned char>(text[i]);
    if (keep(text, i)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

HttpResult httpDownload(const std::string& url, const std::string& fileName,
                        const HttpOptions& options, HttpProgress* progress) {
  // Checked before the file is opened, so a refused address leaves an existing file untouched.
  const auto wire = safeUrl(url);
  if (!wire) return failed("not a valid http:// or https:// address: " + url);
  initialiseCurlOnce();
  Transfer transfer;
  transfer.progress = progress;
  transfer.options = &options;
  // Both clocks start before connecting, so a slow connection counts towards the total and the
  // stall limit.
  transfer.startMs = transfer.lastPieceMs = monotonicMs();
  transfer.file = std::fopen(fileName.c_str(), "wb");
  if (!transfer.file) {
    std::remove(fileName.c_str());
    return failed("could not write the file " + fileName);
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(transfer.file);
    std::remove(fileName.c_str());
    return failed("could not start a transfer");
  }
  transfer.curl = curl;
  // Starts empty so that the end of the function can tell whether libcurl left a detailed message.
  char error[CURL_ERROR_SIZE] = "";
  // Asks for the body unencoded, since the bytes are stored as they arrive.
  curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  curl_easy_setopt(curl, CURLOPT_URL, wire->c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps a redirect from leading to another scheme, such as file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.maxRedirects);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for resolving
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(options.connectTimeLimitMs));
  // A length announced over the limit is refused before the body; the body is counted too.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   curl_off_t(std::min<uint64_t>(options.sizeLimitBytes, INT64_MAX)));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Progress calls are off by default; without this, neither the time limits nor cancelling would
  // work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Must be read before the handle is cleaned up.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  // Closing flushes buffered data, so a full disk may show only here.
  const bool written = std::fclose(transfer.file) == 0;

  // When libcurl itself refuses an announced length, onBody never saw it; this call only fills in
  // limitReason.
  if (code == CURLE_FILESIZE_EXCEEDED) transfer.overSize(options.sizeLimitBytes + 1);
  HttpResult result;
  // Limits come first: libcurl reports them merely as a write error or an aborted callback, which
  // would hide the real reason.
  if (!transfer.limitReason.empty()) {
    result = failed(transfer.limitReason);
  } else if (code == CURLE_OK && status == 200 && written) {
    result.ok = true;
  } else if ((transfer.refused || code == CURLE_OK) && status != 200 &&
             !transfer.statusLine.empty()) {
    // Gives, for example, "_HTTP/1.1 404 Not Found".
    result = failed(transfer.statusLine);
  } else if (code == CURLE_OK) {
    result = failed(written ? "unexpected reply" : "could not write the file " + fileName);
  } else {
    result = failed(*error ? error : curl_easy_strerror(code));
  }
  if (!result.ok) std::remove(fileName.c_str());
  return result;
}

HttpDownloadWorker::~HttpDownloadWorker() {
  cancel();
  // The thread's function uses this object's members, so it has to end before they are destroyed.
  thread_.join();
}

bool HttpDownloadWorker::start(std::string url, std::string fileName, HttpOptions options) {
  if (thread_.running()) return false;
  // Cleared before the thread starts; clearing it afterwards could wipe out the mark of a quick
  // transfer.
  finished_.store(false);
  return thread_.start(
      [this, url = std::move(url), fileName = std::move(fileName), options = std::move(options)] {
        HttpResult outcome = httpDownload(url, fileName, options, &progress_);
        {
          std::lock_guard lock(resultLock_);
          result_ = std::move(outcome);
        }
        // Set after the result is stored, with release order, so a reader that sees it through an
        // acquire load also sees the result.
        finished_.store(true, std::memory_order_release);
      },
      kStackBytes, "vek-download");
}

// Returns a copy made under the lock. Until the running transfer ends, this is still the earlier
// value, as start does not clear it.
HttpResult HttpDownloadWorker::result() const {
  std::lock_guard lock(resultLock_);
  return result_;
}

}  // namespace vek::net
