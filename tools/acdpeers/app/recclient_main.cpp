// recclient: the standalone recording client stand-in as a program a user runs.
#include "recording_main.h"

int main(int argc, char** argv) {
  return acdpeers::RunRecordingProgram<acdpeers::RecordingClient>(
      argc, argv, "recclient",
      "usage: recclient [--port N] [--bind ADDRESS] [--reply STYLE] [--stdin] [--control-port N] [--help]\n"
      "Plays the recording client on the agent's machine at ADDRESS:N (default 127.0.0.1:9999): prints\n"
      "every line it takes (001 to 007) and answers a call start (001, 002) with the call identifier\n"
      "in 18 bytes.\n");
}
