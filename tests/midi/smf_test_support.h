#pragma once
// Files for the MIDI file library: a scratch folder, byte builders for hand-made files, the
// external tools (csvmidi, midicsv, python's mido) and reading a whole file back as records.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "midi/smf.h"
#include "tests/support/temp_dir.h"

extern char** environ;

// Found by argument lookup: SmfEvent is a C type of the global namespace.
inline bool operator==(const SmfEvent& a, const SmfEvent& b) {
  return a.delta == b.delta && a.status == b.status && a.data1 == b.data1 && a.data2 == b.data2 &&
         a.data3 == b.data3;
}

inline std::ostream& operator<<(std::ostream& out, const SmfEvent& e) {
  return out << "{" << e.delta << ", " << std::hex << int(e.status) << ", " << int(e.data1) << ", "
             << int(e.data2) << ", " << int(e.data3) << std::dec << "}";
}

namespace vek::test {

using Bytes = std::vector<uint8_t>;

inline void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program with standard input and output on files ("" = /dev/null); its exit status.
inline int runTool(const std::vector<std::string>& args, const std::string& in,
                   const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Big-endian and variable-length pieces of a hand-made file.
inline Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes be16(uint16_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
  return cat({{'M', 'T', 'h', 'd'}, be32(6), be16(format), be16(tracks), be16(division)});
}

inline Bytes chunk(const Bytes& data) {
  return cat({{'M', 'T', 'r', 'k'}, be32(uint32_t(data.size())), data});
}

// The track data followed by an end-of-track event.
inline Bytes track(const Bytes& events) {
  return chunk(cat({events, {0x00, 0xFF, 0x2F, 0x00}}));
}

inline std::string smfFile(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  std::string path = dir.file(name);
  writeBytes(path, bytes);
  return path;
}

// Every record of one track, read in batches of the given size.
inline std::vector<SmfEvent> readTrack(SmfHandle* h, int track, int batch = 512) {
  std::vector<SmfEvent> all;
  std::vector<SmfEvent> buffer(static_cast<std::size_t>(batch));
  for (int n; (n = ReadSMF(h, track, buffer.data(), batch)) > 0;)
    all.insert(all.end(), buffer.begin(), buffer.begin() + n);
  return all;
}

inline std::vector<SmfEvent> readWholeTrack(const std::string& path, int track = 0) {
  int32_t format = 0, tracks = 0;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  if (h == nullptr) return {};
  std::vector<SmfEvent> events = readTrack(h, track);
  CloseSMF(h);
  return events;
}

// A track's meta events of one type: (ticks from the start, bytes).
inline std::vector<std::pair<int32_t, std::string>> metaEvents(SmfHandle* h, int track, int type) {
  std::vector<std::pair<int32_t, std::string>> found;
  uint8_t* data;
  uint32_t length;
  for (int32_t t; (t = ReadMetaEvent(h, track, type, &data, &length)) >= 0;)
    found.emplace_back(t, std::string(reinterpret_cast<char*>(data), length));
  return found;
}

// csvmidi's file of a CSV text; empty when csvmidi refused it.
inline std::string csvToMidi(const TempDir& dir, const std::string& name, const std::string& csv) {
  writeText(dir.file(name + ".csv"), csv);
  std::string path = dir.file(name + ".mid");
  if (runTool({"/usr/bin/csvmidi", "-z", dir.file(name + ".csv"), path}, "", "") != 0) return "";
  return path;
}

inline std::string midiToCsv(const TempDir& dir, const std::string& path) {
  std::string out = path + ".csv";
  if (runTool({"/usr/bin/midicsv", path, out}, "", "") != 0) return "";
  return readText(out);
}

}  // namespace vek::test
