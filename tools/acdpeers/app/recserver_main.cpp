// recserver: the integrated recording server stand-in, by hand. Listens on 127.0.0.1:4321 unless
// told otherwise, prints every line it takes and answers call reports ("10000") with "010" and
// the call identifier; runs until SIGINT/SIGTERM or "quit". Standard input: "reply STYLE" with
// STYLE one of exact, short, double, split, wrong, none.
#include "recording_main.h"

int main(int argc, char** argv) {
  return acdpeers::RunRecordingProgram<acdpeers::RecordingServer>(
      argc, argv, "recserver", "usage: recserver [--port N] [--bind ADDRESS] [--reply STYLE] [--help]");
}
