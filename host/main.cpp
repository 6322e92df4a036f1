// The engine process: checks the start token, builds the one engine, and serves the editor's
// commands until the channel closes or "(exit)" arrives.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/device_list.h"
#include "engine/engine.h"
#include "engine/failure.h"
#include "host/command_channel.h"
#include "host/command_interpreter.h"
#include "host/object_library.h"
#include "host/offline_render.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--render") == 0)
    return vek::renderFromCommandLine(argc - 2, argv + 2);
  if (argc == 2 && std::strcmp(argv[1], "--list-devices") == 0) return vek::printDeviceList(stdout);
  vek::installAudioDeviceLayer();
  const std::string token = vek::startToken();
  if (argc < 2 || token != argv[1]) {
    std::fputs("This program cannot run in DOS mode.\n", stderr);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const bool pipeMode = argc == 3 && token == argv[2];
  int inFd = 0, outFd = 1;
  if (pipeMode && !vek::claimStandardHandles(inFd, outFd)) return 1;
  try {
    vek::Engine engine{vek::builtInObjects()};
    vek::CommandInterpreter commands(engine);
    return pipeMode ? vek::servePipe(commands, inFd, outFd)
                    : vek::serveConsole(commands, inFd, outFd);
  } catch (const vek::Failure& f) {
    std::fprintf(stderr, "%s\n", f.text().c_str());
    return 1;
  }
}
