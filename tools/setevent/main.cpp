// vexa-setevent NAME: sets the named event NAME of the calling user (the Windows spelling with
// "Global\" is accepted). Exit status 0 when set, 1 when there is no such event, 2 on a usage error.
#include <cstdio>
#include <cstring>

#include "platform/win/named_objects.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: vexa-setevent NAME\n");
    return 2;
  }
  if (!platform::win::SetNamedEventByName(argv[1])) {
    std::fprintf(stderr, "vexa-setevent: no event named \"%s\"\n", argv[1]);
    return 1;
  }
  return 0;
}
