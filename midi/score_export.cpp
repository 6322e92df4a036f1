/*
 * Writes arriving control values to a text score as they come, each line stamped with the seconds
 * since recording began. The last control input opens and closes the file through begin() and
 * end(), and an open out_ is what marks a recording in progress. Text commands set the file name,
 * the input names and the number of inputs.
 */
#include "midi/score_export.h"

#include "engine/failure.h"
#include "engine/object_host.h"

namespace vek {

ScoreToDisk::ScoreToDisk(const ObjectContext& context) : ScoreToDisk(context.host.clock()) {}

ScoreToDisk::ScoreToDisk(EngineClock& clock) : clock_(clock) {
  setPorts(0, 0, 2, 0);
  name_ = "../noname.sasl";
  for (std::size_t i = 0; i < inputNames_.size(); ++i)
    inputNames_[i] = "arg" + std::to_string(i);
  useHelp(
      "scoreToDisk: records control values as an MPEG-4 Structured Audio score (NAME.sasl). "
      "The last input starts (not 0) and stops (0); the others record under their names. Any "
      "text is the name; \"tip n name\" names input n; \"_UP\"/\"_DWN\": 2 to 9 inputs.");
}

// A score deleted while recording still gets its end line: a renderer needs it to stop.
ScoreToDisk::~ScoreToDisk() {
  end();
}

void ScoreToDisk::describePort(TextOut& out, int kind, int index) {
  if (kind != kControlInput || index < 0 || index >= controlInCount) return;
  if (index == controlInCount - 1)
    out.append("start (not 0) or stop (0)");
  else
    out.printf("value of the control %s", inputNames_[std::size_t(index)].c_str());
}

// The unsigned 32-bit difference stays right when the clock wraps: a start at 4294967290 and a
// present time of 4 give 10 ms, or 0.01 s.
double ScoreToDisk::seconds() const {
  return double(uint32_t(clock_.nowMs() - startMs_)) * 0.001;
}

bool ScoreToDisk::command(std::string_view text, TextOut&) {
  if (text == "_UP") {
    if (controlInCount < kMaxInputs) ++controlInCount;
    return false;
  }
  if (text == "_DWN") {
    if (controlInCount > 2) --controlInCount;
    return false;
  }
  if (text.substr(0, 4) == "tip ") {
    // "tip N NAME...": N is 0 to 9, the name runs from the third word to the end. Anything
    // else names no input.
    std::string_view rest = text.substr(4);
    std::size_t digitsEnd = rest.find(' ');
    if (digitsEnd == 1 && rest[0] >= '0' && rest[0] <= '9') {
      std::string_view name = rest.substr(digitsEnd + 1);
      if (!name.empty())
        inputNames_[std::size_t(rest[0] - '0')] = std::string(name.substr(0, kMaxInputName));
    }
    return false;
  }
  // Read by begin(), so a new name applies from the next recording on; a running one keeps its
  // file.
  name_ = std::string(text.substr(0, kMaxName));
  return false;
}

void ScoreToDisk::begin() {
  std::string file = name_ + ".sasl";
  // Mode "w" empties an existing file of that name. If opening fails, out_ stays null and later
  // values are not recorded.
  out_ = std::fopen(file.c_str(), "w");
  if (!out_) fail("scoreToDisk:: can't make your output file.");
  const char* n = name_.c_str();
  std::fprintf(out_,
               "// `scoreToDisk'\n"
               "// Created with Vek <https://vek.audio>\n"
               "// file: %s.sasl\n"
               "\n\n"
               "// Create an instance of the instrument. '-1' is the\n"
               "// duration, which you may want to adjust.\n"
               "instance : 0 %s -1 // p1 p2 p3 ...\n"
               "\n\n"
               "// Recorded realtime control events:\n",
               n, n);
  startMs_ = clock_.nowMs();
}

void ScoreToDisk::end() {
  // Makes a repeated call harmless, since kin() and the destructor call this whether or not a
  // recording runs.
  if (!out_) return;
  std::fprintf(out_, "\n\n%.6g  end\n\n", seconds());
  std::fclose(out_);
  out_ = nullptr;
}

bool ScoreToDisk::kin(float value, int port) {
  // The start/stop input is whichever is last now, so it moves when the input count changes. A
  // nonzero value during a recording ends it and begins another, over the same file unless the
  // name was changed.
  if (port == controlInCount - 1) {
    end();
    if (value != 0.0f) begin();
  } else if (port >= 0 && port < controlInCount && out_) {
    std::fprintf(out_, "%.6g  instance control %s %.6g\n", seconds(),
                 inputNames_[std::size_t(port)].c_str(), double(value));
  }
  return false;
}

constexpr ObjectRow kRows[] = {
    {"scoreToDisk", make<ScoreToDisk>, kOrdinaryNode, kOffAudioInputsRole}};
extern constinit const ObjectFamily kScoreObjects{kRows, __FILE__};

}  // namespace vek
