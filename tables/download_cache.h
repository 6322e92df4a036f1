#pragma once
// The process's downloads: 128 slots, each a URL, the download running on a thread of its own,
// and its result (the local file once it is complete, or the text of what went wrong). Sound
// files named by an "http://" or "https://" URL resolve through it: the first use starts the
// download and fails with a notice, a later use gets the local copy.
//
// The files live in a directory made for the process alone (mode 0700), so no other user can
// read them, plant a file or a symbolic link under the names the cache writes. It is made at the
// first download under the setting VEK_DOWNLOAD_CACHE, else $XDG_CACHE_HOME, else the temporary
// directory, and removed with the cache.
//
// Command and control threads (sound files are opened on both); never the audio thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_download.h"
#include "tables/sound_file_reader.h"

namespace vek {

struct DownloadCacheSettings {
  // The folder the private directory is made in.
  std::string parent;
  net::HttpOptions http;

  // VEK_DOWNLOAD_CACHE (else $XDG_CACHE_HOME, else the temporary directory), and the limits of
  // each download: VEK_DOWNLOAD_LIMIT (a size as VEK_TABLE_MEMORY writes it) and
  // VEK_DOWNLOAD_TIME (seconds). A limit that is not one is reported on standard error and the
  // default holds.
  static DownloadCacheSettings fromEnvironment();
};

class DownloadCache final : public SoundFileResolver {
 public:
  static constexpr int kSlots = 128;

  explicit DownloadCache(DownloadCacheSettings settings = DownloadCacheSettings::fromEnvironment());
  ~DownloadCache() override;
  DownloadCache(const DownloadCache&) = delete;
  DownloadCache& operator=(const DownloadCache&) = delete;

  // Names that are not URLs come back unchanged; a URL gives its local copy, or throws Failure
  // with the download's state ("Vek started downloading ...", "Vek is still downloading ...",
  // "Vek had a problem downloading ...: ..."; a failed download is forgotten once reported).
  // With every slot taken a URL resolves to nothing, which no reader opens.
  std::string resolve(std::string_view name, std::string_view owner) override;

  // How an offline render waits for the downloads its patch starts: resolve() then waits for a
  // download it starts or finds running until it has ended, within the download's own limits;
  // `progress` hears of it about four times a second, and once with `ended` set.
  struct Waiting {
    std::function<void(const std::string& url, uint64_t received, int64_t total, bool ended)>
        progress;
  };
  // Before the patch is read; nothing (the default) reports the download's state at once.
  void waitForDownloads(std::optional<Waiting> waiting);

  // The reply of "_xdcache <url>": the same states, each as a "cache:: " text.
  std::string prefetch(std::string_view url);

  // Ends every download, deletes every downloaded file and frees every slot.
  void reset();

  // The private directory; empty until the first download has made it.
  std::string directory() const;

 private:
  struct Slot {
    std::string url;                    // empty: the slot is free
    std::optional<std::string> result;  // the file, or "_" and the reason; none while running
    std::string file;                   // where the download writes
    std::unique_ptr<net::HttpDownloadWorker> worker;
  };
  enum class State { NotAUrl, Cached, Failed, Downloading, Started, Full };
  struct Lookup {
    State state;
    std::string text;  // the local file (Cached) or the reason without its "_" (Failed)
  };

  // Finds or starts the download of `url`. Throws Failure when no thread can be made.
  Lookup lookUp(std::string_view url);
  // Waits while `url`'s download runs, as waiting_ says; the lookup once it has ended.
  Lookup awaitDownload(const std::string& url, const Waiting& waiting);
  // Takes a finished download's result into its slot.
  static void collect(Slot& slot);
  static void release(Slot& slot);
  // Makes the slot's file, empty and new; false with `reason` set when it cannot.
  bool createFile(int index, std::string& reason);
  bool makeDirectory(std::string& reason);

  DownloadCacheSettings settings_;
  mutable std::mutex lock_;
  std::string directory_;  // with a trailing '/'
  std::optional<Waiting> waiting_;
  Slot slots_[kSlots];
};

}  // namespace vek
