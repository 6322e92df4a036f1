#pragma once
// The two framings of the editor's channel: fixed 2048-byte records on pipes, and lines on a
// console for manual use.
#include <cstddef>
#include <string>

namespace vek {

class CommandInterpreter;

// The start token the editor passes on the command line: VEK_START_TOKEN, else "_engine742".
std::string startToken();

// Serves records until end of input or "(exit)". Returns the process exit code.
int servePipe(CommandInterpreter& commands, int inFd, int outFd);
int serveConsole(CommandInterpreter& commands, int inFd, int outFd);

// Takes private close-on-exec copies of fd 0 and 1 for the channel, then points fd 1 at stderr
// and fd 0 at /dev/null, so that nothing a library prints or reads can break the framing.
// False when either standard handle is invalid.
bool claimStandardHandles(int& inFd, int& outFd);

}  // namespace vek
