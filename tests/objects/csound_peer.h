/*
 * Renders a reference signal with an installed Csound so that a test can compare its own output
 * with it. A test asks csoundPresent first and skips if it is false, then calls runCsoundPeer,
 * which writes the orchestra and score to a temporary directory, runs the program to its end and
 * splits the result into channels. An outer vector without entries means that no directory could
 * be made, so callers should check the size before indexing.
 */
#pragma once
// Runs Csound as a numeric peer: an orchestra body for instrument 1 at 44100 Hz with one sample
// per control period, rendered to raw floats, one vector per output channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace vek::test {

inline bool csoundPresent() {
  return access("/usr/bin/csound", X_OK) == 0;
}

inline std::vector<std::vector<float>> runCsoundPeer(const std::string& orchestra, int channels,
                                                     double seconds, const std::string& tables) {
  // mkdtemp replaces the X characters in place, so this must be a writable array, and dir points
  // into it.
  char dirTemplate[] = "/tmp/vek-csound-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) return {};
  const std::string csd = std::string(dir) + "/t.csd", raw = std::string(dir) + "/out.raw";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Csound opens it.
  std::ofstream(csd) << "<CsoundSynthesizer>\n<CsInstruments>\nsr = 44100\nksmps = 1\nnchnls = "
                     << channels << "\n0dbfs = 1\ninstr 1\n"
                     << orchestra << "endin\n</CsInstruments>\n<CsScore>\n"
                     << tables << "i1 0 " << seconds << "\n</CsScore>\n</CsoundSynthesizer>\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string out = "-o" + raw;
  // -h leaves out the file header and -f asks for 32-bit float samples; the read loop below
  // depends on both.
  char* argv[] = {const_cast<char*>("csound"),
                  const_cast<char*>("-d"),
                  const_cast<char*>("-h"),
                  const_cast<char*>("-f"),
                  out.data(),
                  const_cast<char*>(csd.c_str()),
                  nullptr};
  pid_t pid;
  // Stays -1 if the program cannot be started, so the check at the end fails in that case too.
  int status = -1;
  if (posix_spawn(&pid, "/usr/bin/csound", &actions, nullptr, argv, environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::vector<std::vector<float>> result(static_cast<std::size_t>(channels));
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> frame(static_cast<std::size_t>(channels));
  // Samples are interleaved, one float per channel. An incomplete last frame ends the loop and is
  // dropped.
  while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(sizeof(float) * channels)))
    for (int c = 0; c < channels; ++c)
      result[std::size_t(c)].push_back(frame[std::size_t(c)]);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << "csound failed";
  return result;
}

}  // namespace vek::test
