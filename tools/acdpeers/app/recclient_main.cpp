// recclient: the standalone recording client stand-in, by hand. Listens on 127.0.0.1:9999 unless
// told otherwise, prints every line it takes and answers call starts ("001", "002") with the
// call identifier; runs until SIGINT/SIGTERM or "quit". Standard input: "reply STYLE" with STYLE
// one of exact, short, double, split, none.
#include "recording_main.h"

int main(int argc, char** argv) {
  return acdpeers::RunRecordingProgram<acdpeers::RecordingClient>(
      argc, argv, "recclient", "usage: recclient [--port N] [--bind ADDRESS] [--reply STYLE] [--help]");
}
