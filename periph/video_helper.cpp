/*
 * Carries each request of the video objects to a child program as one line and brings one line
 * back, starting that program when a request finds none. One mutex is held through the whole
 * exchange, so requests from several threads go one after another and each gets its own reply.
 * Once the helper could not start or has stopped, failed_ or crashed_ keeps it from being started
 * again until configure() clears both.
 */
#include "periph/video_helper.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/failure.h"

namespace vek {

namespace {

constexpr std::size_t kLineCapacity = 1023;  // a reply line as the objects keep it

[[noreturn]] void failCrashed() {
  fail("QuickTime objects:: appearently quicktime has crashed. Restart Vek immediately.");
}

}  // namespace

VideoHelperSettings VideoHelperSettings::fromEnvironment() {
  VideoHelperSettings settings;
  if (const char* program = std::getenv("VEK_VIDEO_HELPER"); program && *program)
    settings.program = program;
  // Text that is no number reads as 0, which means no start wait, and 90000 is cut to 60000.
  if (const char* wait = std::getenv("VEK_VIDEO_WAIT_MS"); wait && *wait)
    settings.firstUseWaitMs = std::clamp(std::atoi(wait), 0, 60000);
  return settings;
}

VideoHelper& videoHelper() {
  static VideoHelper helper;
  return helper;
}

void VideoHelper::setDirectory(std::string directory) {
  std::lock_guard lock(mutex_);
  directory_ = std::move(directory);
}

void VideoHelper::configure(VideoHelperSettings settings) {
  std::lock_guard lock(mutex_);
  helper_.reset();
  failed_ = crashed_ = false;
  // Bytes left from the old helper would otherwise be read as the new one's first reply.
  pending_.clear();
  settings_ = std::move(settings);
}

void VideoHelper::exit() {
  std::lock_guard lock(mutex_);
  if (helper_ && helper_->running() && helper_->write("exitprepare\n")) {
    // It gets a moment to finish by itself before it is ended.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (helper_->running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  helper_.reset();  // terminated and reaped
  crashed_ = true;  // the objects deleted after the exit must not start a new helper
}

bool VideoHelper::start() {
  const char* classPath = std::getenv("CLASSPATH");
  // The folder is joined without a separator, so it must end in a slash: with CLASSPATH a.jar and
  // the default folder the path is a.jar:./Vekqj.jar.
  std::string path = classPath && *classPath ? std::string(classPath) + ":" : std::string();
  path += directory_ + "Vekqj.jar";
  Process::StartError error;
  helper_ = Process::start({settings_.program, "-classpath", path, "QJmain"}, true, error);
  // The helper gets its time to start; one that ends meanwhile (no Java, no archive) is known
  // at once.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.firstUseWaitMs);
  while (helper_ && helper_->running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!helper_ || !helper_->running()) {
    helper_.reset();
    failed_ = true;
    return false;
  }
  return true;
}

void VideoHelper::request(std::string& line) {
  std::lock_guard lock(mutex_);
  const bool isNew = line.starts_with("new");
  // A helper that ended, or stopped answering, is not started again.
  if (crashed_ || (helper_ && !helper_->running())) {
    crashed_ = true;
    helper_.reset();
    // Objects can still be made and deleted after a crash; their line stays as it was.
    if (isNew || line.starts_with("del")) return;
    failCrashed();
  }
  if (!helper_) {
    if (failed_) {
      if (isNew) return;
      fail(
          "QuickTime objects:: can't initialise Quicktime, you might need to install Sun's Java "
          "and QuickTime - as explained in the manual!! - first.");
    }
    if (!start()) return;
  }
  std::string reply;
  // A reply that is merely late counts as a crash too, since it would otherwise be taken for the
  // answer to the next request.
  if (!helper_->write(line + "\n") || !readReply(reply)) {
    crashed_ = true;
    helper_.reset();
    failCrashed();
  }
  if (!reply.empty() && reply[0] == '_') {
    reply[0] = ' ';
    throw Failure(reply);
  }
  line = std::move(reply);
}

bool VideoHelper::readReply(std::string& reply) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.replyLimitMs);
  for (;;) {
    // One read may bring more than a line: of two lines ab and cd, this call returns ab and leaves
    // cd for the next, which finds it without polling.
    if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
      reply = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!reply.empty() && reply.back() == '\r') reply.pop_back();
      if (reply.size() > kLineCapacity) reply.resize(kLineCapacity);
      return true;
    }
    // The time left is worked out anew each round, so a helper that sends scraps cannot stretch
    // the limit; less than 1 ms rounds down to 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{helper_->output(), POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char piece[1024];
    const ssize_t n = read(p.fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the helper ended without answering
    pending_.append(piece, std::size_t(n));
  }
}

}  // namespace vek
