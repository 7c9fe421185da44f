// recserver: the integrated recording server stand-in as a program a user runs.
#include "recording_main.h"

int main(int argc, char** argv) {
  return acdpeers::RunRecordingProgram<acdpeers::RecordingServer>(
      argc, argv, "recserver",
      "usage: recserver [--port N] [--bind ADDRESS] [--reply STYLE] [--stdin] [--control-port N] [--help]\n"
      "Plays the integrated recording server at ADDRESS:N (default 127.0.0.1:4321): prints every line\n"
      "it takes (01100, 01101, 10000) and answers a call report (10000) with 010 and the call\n"
      "identifier, 21 bytes.\n");
}
