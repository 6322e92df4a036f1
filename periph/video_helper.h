#pragma once
// The video helper: a separate program, started by the first request, that holds the movies,
// images, texts and effects of the video objects. One text line goes to it per request and one
// line comes back per reply: a leading number answers "new", a leading "_" reports an error.
#include <memory>
#include <mutex>
#include <string>

#include "platform/child_process.h"

namespace vek {

struct VideoHelperSettings {
  std::string program = "java";  // started with -classpath <class path> QJmain
  int firstUseWaitMs = 5000;     // how long the helper gets to start before it is asked
  int replyLimitMs = 20000;      // a helper that answers nothing for this long has failed

  // The defaults, with the program from VEK_VIDEO_HELPER and the first-use wait (ms) from
  // VEK_VIDEO_WAIT_MS where they are set.
  static VideoHelperSettings fromEnvironment();
};

class VideoHelper {
 public:
  // Sends the request line in `line` and leaves the reply line there (unchanged when the
  // request is passed over). Throws Failure with the helper's error text or the failures.
  void request(std::string& line);
  // The folder of the helper's archive, given by the editor ("_Vekd ").
  void setDirectory(std::string directory);
  // At the engine's exit: "exitprepare" to a running helper, then it is ended.
  void exit();
  // Back to the state at the start of the process (no helper, not failed), with `settings`.
  void configure(VideoHelperSettings settings);

 private:
  bool start();
  // False when the helper ended or gave no whole line within the limit.
  bool readReply(std::string& reply);

  std::mutex mutex_;
  VideoHelperSettings settings_ = VideoHelperSettings::fromEnvironment();
  std::string directory_ = "./";
  std::unique_ptr<Process> helper_;
  bool failed_ = false;   // could not be started
  bool crashed_ = false;  // ended or stopped answering after it started
  std::string pending_;   // bytes read after the last reply line
};

// The one helper of the process.
VideoHelper& videoHelper();

}  // namespace vek
