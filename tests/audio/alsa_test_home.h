#pragma once
// ALSA reads its configuration from a HOME of the test's own, whose .asoundrc defines the test's
// PCMs; JACK is never started by a library for these tests. The HOME is restored at the end.
#include <alsa/asoundlib.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "audio/device_catalog.h"
#include "tests/audio/audio_test_support.h"

namespace vek::test {

class AlsaTestHome {
 public:
  // `asoundrc` makes the configuration from the HOME folder (for the PCMs' file names).
  explicit AlsaTestHome(const std::function<std::string(const TempDir&)>& asoundrc) {
    const char* home = std::getenv("HOME");
    savedHome_ = home ? home : "";
    writeFile(dir.file(".asoundrc"), asoundrc(dir));
    setenv("HOME", dir.path().c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    snd_config_update_free_global();
  }
  ~AlsaTestHome() {
    setenv("HOME", savedHome_.c_str(), 1);
    snd_config_update_free_global();
  }
  AlsaTestHome(const AlsaTestHome&) = delete;
  AlsaTestHome& operator=(const AlsaTestHome&) = delete;

  // The port whose name mentions `pcm`, for audioOut or audioIn; -1 when there is none.
  static int port(const std::string& pcm, bool capture) {
    const unsigned count = capture ? inputPortCount() : outputPortCount();
    for (unsigned p = 1; p < count; ++p) {
      const std::string name = capture ? inputPortName(p) : outputPortName(p);
      if (name.find("(" + pcm + ")") != std::string::npos) return int(p);
    }
    return -1;
  }

  TempDir dir;

 private:
  std::string savedHome_;
};

}  // namespace vek::test
