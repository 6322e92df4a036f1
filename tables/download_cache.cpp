#include "tables/download_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "engine/failure.h"
#include "platform/clock.h"
#include "tables/table.h"

namespace vek {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
// A caller that started a download gives it this long before reporting, so that a file
// already near at hand may be complete by the next use.
constexpr unsigned kStartPauseMs = 15;
constexpr std::size_t kLongestExtension = 5;

bool isUrl(std::string_view name) {
  return name.starts_with(kHttp) || name.starts_with(kHttps);
}

std::string absoluteSetting(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? std::string(value) : std::string();
}

// ".wav" for ".../sound.wav?x=1": the reader tells MPEG audio by the name's last character, so
// the local copy keeps the ending the URL has.
std::string extensionOf(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  const std::size_t dot = url.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ||
      slash == std::string_view::npos || slash < url.find("://") + 3)
    return {};
  const std::string_view ending = url.substr(dot + 1);
  if (ending.empty() || ending.size() > kLongestExtension) return {};
  for (char c : ending)
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  return "." + std::string(ending);
}

std::string systemReason(const char* what, const std::string& path) {
  return "_" + std::string(what) + " " + path + ": " + std::strerror(errno);
}

// VEK_DOWNLOAD_LIMIT: bytes, or a number with a K, M or G suffix, as VEK_TABLE_MEMORY.
uint64_t sizeLimitSetting(uint64_t fallback) {
  const char* setting = std::getenv("VEK_DOWNLOAD_LIMIT");
  if (!setting) return fallback;
  if (std::optional<uint64_t> bytes = parseMemorySize(setting)) return *bytes;
  std::fprintf(stderr,
               "VEK_DOWNLOAD_LIMIT: '%s' is not a size (bytes, or a number with K, M or G); "
               "downloads may take %llu bytes.\n",
               setting, static_cast<unsigned long long>(fallback));
  return fallback;
}

// VEK_DOWNLOAD_TIME: whole seconds, at least 1.
unsigned timeLimitSetting(unsigned fallbackMs) {
  const char* setting = std::getenv("VEK_DOWNLOAD_TIME");
  if (!setting) return fallbackMs;
  char* end = nullptr;
  errno = 0;
  const unsigned long seconds = std::strtoul(setting, &end, 10);
  constexpr unsigned long kLongest = UINT_MAX / 1000;
  if (end != setting && *end == '\0' && errno == 0 && setting[0] != '-' && seconds >= 1 &&
      seconds <= kLongest)
    return unsigned(seconds * 1000);
  std::fprintf(stderr,
               "VEK_DOWNLOAD_TIME: '%s' is not a number of seconds; a download may take %u "
               "seconds.\n",
               setting, fallbackMs / 1000);
  return fallbackMs;
}

}  // namespace

DownloadCacheSettings DownloadCacheSettings::fromEnvironment() {
  DownloadCacheSettings settings;
  settings.http.sizeLimitBytes = sizeLimitSetting(settings.http.sizeLimitBytes);
  settings.http.timeLimitMs = timeLimitSetting(settings.http.timeLimitMs);
  settings.parent = absoluteSetting("VEK_DOWNLOAD_CACHE");
  if (settings.parent.empty()) settings.parent = absoluteSetting("XDG_CACHE_HOME");
  if (settings.parent.empty()) {
    std::error_code error;
    settings.parent = std::filesystem::temp_directory_path(error).string();
    if (error || settings.parent.empty()) settings.parent = "/tmp";
  }
  return settings;
}

DownloadCache::DownloadCache(DownloadCacheSettings settings) : settings_(std::move(settings)) {}

DownloadCache::~DownloadCache() {
  reset();
  if (!directory_.empty()) ::rmdir(directory_.c_str());
}

std::string DownloadCache::directory() const {
  std::lock_guard guard(lock_);
  return directory_;
}

void DownloadCache::waitForDownloads(std::optional<Waiting> waiting) {
  std::lock_guard guard(lock_);
  waiting_ = std::move(waiting);
}

std::string DownloadCache::resolve(std::string_view name, std::string_view owner) {
  Lookup found = lookUp(name);
  const std::string url(name);
  std::optional<Waiting> waiting;
  if (found.state == State::Started || found.state == State::Downloading) {
    std::lock_guard guard(lock_);
    waiting = waiting_;
  }
  if (waiting) found = awaitDownload(url, *waiting);
  switch (found.state) {
    case State::NotAUrl:
      return url;
    case State::Cached:
      return found.text;
    case State::Failed:
      throw Failure("Vek had a problem downloading " + url + ": " + found.text);
    case State::Downloading:
      throw Failure("Vek is still downloading " + url + ".");
    case State::Started:
      sleepMs(kStartPauseMs);
      throw Failure("Vek started downloading " + url + ".");
    case State::Full:
      break;
  }
  return {};
}

std::string DownloadCache::prefetch(std::string_view url) {
  const Lookup found = lookUp(url);
  const std::string name(url);
  switch (found.state) {
    case State::Failed:
      return "cache:: Vek had a problem downloading " + name + ": " + found.text;
    case State::Downloading:
      return "cache:: Vek is still downloading " + name + ".";
    case State::Started:
      return "cache:: Vek started downloading " + name + ".";
    case State::NotAUrl:
    case State::Cached:
    case State::Full:
      break;
  }
  return "cache:: file is cached";
}

DownloadCache::Lookup DownloadCache::awaitDownload(const std::string& url, const Waiting& waiting) {
  constexpr unsigned kPollMs = 10, kProgressMs = 250;
  uint64_t nextProgress = monotonicNs();
  for (;;) {
    const Lookup found = lookUp(url);
    uint64_t received = 0;
    int64_t total = -1;
    {
      std::lock_guard guard(lock_);
      for (Slot& slot : slots_)
        if (slot.url == url && slot.worker) {
          received = slot.worker->progress().received.load();
          total = slot.worker->progress().total.load();
        }
    }
    const bool running = found.state == State::Downloading || found.state == State::Started;
    const uint64_t now = monotonicNs();
    if (waiting.progress && (!running || now >= nextProgress)) {
      waiting.progress(url, received, total, !running);
      nextProgress = now + kProgressMs * 1000000ull;
    }
    if (!running) return found;
    sleepMs(kPollMs);
  }
}

DownloadCache::Lookup DownloadCache::lookUp(std::string_view url) {
  if (!isUrl(url)) return {State::NotAUrl, {}};
  std::lock_guard guard(lock_);
  for (Slot& slot : slots_) {
    if (slot.url != url) continue;
    collect(slot);
    if (!slot.result) return {State::Downloading, {}};
    if (!slot.result->starts_with('_')) return {State::Cached, *slot.result};
    Lookup failed{State::Failed, slot.result->substr(1)};
    release(slot);
    return failed;
  }
  for (int index = 0; index < kSlots; ++index) {
    Slot& slot = slots_[index];
    if (!slot.url.empty()) continue;
    slot.url.assign(url);
    std::string reason;
    if (!makeDirectory(reason) || !createFile(index, reason)) {
      // Reported as the download's own failure at the next use of the URL.
      slot.result = reason.substr(0, 127);
      return {State::Started, {}};
    }
    slot.worker = std::make_unique<net::HttpDownloadWorker>();
    if (!slot.worker->start(slot.url, slot.file, settings_.http)) {
      ::unlink(slot.file.c_str());
      release(slot);
      fail("Error: creation of new thread failed");
    }
    return {State::Started, {}};
  }
  return {State::Full, {}};
}

// The worker publishes its result before its finished flag (release and acquire), so the
// result read here is complete; the thread has nothing left to do and joins at once.
void DownloadCache::collect(Slot& slot) {
  if (slot.result || !slot.worker || !slot.worker->finished()) return;
  const net::HttpResult outcome = slot.worker->result();
  slot.result = outcome.ok ? slot.file : outcome.text;
  slot.worker.reset();
}

void DownloadCache::release(Slot& slot) {
  slot.worker.reset();
  slot.url.clear();
  slot.result.reset();
  slot.file.clear();
}

bool DownloadCache::makeDirectory(std::string& reason) {
  if (!directory_.empty()) return true;
  // The parent may be a cache home that was never used yet; the private directory is the
  // protection, so the parent is only made when missing, never changed.
  ::mkdir(settings_.parent.c_str(), 0700);
  std::string name = settings_.parent + "/vek-downloads-XXXXXX";
  if (!::mkdtemp(name.data())) {
    reason = systemReason("cannot make the download folder in", settings_.parent);
    return false;
  }
  directory_ = name + "/";
  return true;
}

bool DownloadCache::createFile(int index, std::string& reason) {
  Slot& slot = slots_[index];
  slot.file = directory_ + "tmp" + std::to_string(index) + extensionOf(slot.url);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(slot.file.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left over from a download whose removal failed; unlink removes a link, not its target.
    ::unlink(slot.file.c_str());
    fd = ::open(slot.file.c_str(), kFlags, 0600);
  }
  if (fd < 0) {
    reason = systemReason("cannot create", slot.file);
    return false;
  }
  ::close(fd);
  return true;
}

void DownloadCache::reset() {
  std::lock_guard guard(lock_);
  // Every download is told to stop first, so they wind down together rather than one by one.
  for (Slot& slot : slots_)
    if (slot.worker) slot.worker->cancel();
  for (Slot& slot : slots_) {
    slot.worker.reset();
    if (!slot.file.empty()) ::unlink(slot.file.c_str());
    release(slot);
  }
}

}  // namespace vek
