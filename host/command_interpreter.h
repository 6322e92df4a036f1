#pragma once
// The command language of the editor: an ordered table of commands, each a pattern and a
// handler. The first matching row answers; the reply overwrites the request.
#include <string>
#include <string_view>
#include <vector>

#include "tables/download_cache.h"

namespace vek {

class Engine;

class CommandInterpreter {
 public:
  // Sound files named by URLs resolve through this interpreter's download cache while it lives.
  explicit CommandInterpreter(Engine& engine);
  ~CommandInterpreter();
  CommandInterpreter(const CommandInterpreter&) = delete;
  CommandInterpreter& operator=(const CommandInterpreter&) = delete;

  // Command thread. `buffer` holds the NUL-terminated request and receives the reply; the
  // buffer is kChannelRecordSize bytes. Returns false when the reply is empty or an echo.
  bool conversate(char* buffer);
  // The downloads of the sound files that URLs name.
  DownloadCache& downloads() { return downloads_; }
  // Set by "(exit)": the host tears down and ends the process with exit code 0.
  bool exitRequested() const { return exitRequested_; }
  // Whether the last reply was a refusal (an error raised or refused by the engine or an
  // object), as opposed to a success, an echo or a notice. Replies beginning with "_" are both.
  bool lastReplyWasError() const { return lastReplyWasError_; }
  // The patterns of the command table in matching order, for the protocol reference's check.
  static std::vector<std::string_view> commandPatterns();

 private:
  class Reply;
  enum class Match { Exact, Prefix };
  struct Command {
    std::string_view pattern;
    Match match;
    void (CommandInterpreter::*handle)(std::string_view args, Reply& reply);
  };
  static const Command kCommands[];

  void getError(std::string_view, Reply&);
  void getKouts(std::string_view, Reply&);
  void newObject(std::string_view, Reply&);
  void newObjectStepped(std::string_view, Reply&);
  void portInfo(std::string_view, Reply&);
  void kin(std::string_view, Reply&);
  void deleteObject(std::string_view, Reply&);
  void newWire(std::string_view, Reply&);
  void deleteWire(std::string_view, Reply&);
  void loadOn(std::string_view, Reply&);
  void loadOff(std::string_view, Reply&);
  void presetRecall(std::string_view, Reply&);
  void presetExists(std::string_view, Reply&);
  void setSampleRate(std::string_view, Reply&);
  void setBufferSize(std::string_view, Reply&);
  void setInterQual(std::string_view, Reply&);
  void kon(std::string_view, Reply&);
  void cleanAll(std::string_view, Reply&);
  void cacheReset(std::string_view, Reply&);
  void cacheDownload(std::string_view, Reply&);
  void extraVersion(std::string_view, Reply&);
  void extraPatchingError(std::string_view, Reply&);
  void extraStats(std::string_view, Reply&);
  void extraUnknown(std::string_view, Reply&);
  void close(std::string_view, Reply&);
  void open(std::string_view, Reply&);
  void videoPath(std::string_view, Reply&);
  void specs(std::string_view, Reply&);
  void echo(std::string_view, Reply&);
  void vstDirectory(std::string_view, Reply&);
  void unknown(std::string_view, Reply&);
  void exit(std::string_view, Reply&);
  void objectCommand(std::string_view request, Reply& reply);

  // Splits a tokenised command: commas count as blanks, the command word is skipped.
  std::vector<std::string_view> tokens(std::string_view request);
  void tellVideoHelper(const int wire[4], bool made);
  // Sends "_UP"/"_DWN" to an object with the engine threads paused; returns the reply text.
  void stepVariant(int id, const char* step, Reply& reply);

  Engine& engine_;
  bool exitRequested_ = false;
  std::string tokenized_;
  std::string videoPath_;
  bool lastReplyWasError_ = false;
  DownloadCache downloads_;
};

}  // namespace vek
