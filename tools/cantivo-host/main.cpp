// cantivo-host: loads CantivoCoreDLL.so, as a desktop phone does, and drives it from the command
// line. Commands are read from standard input, one per line; every notification of the core is
// printed as it arrives. --password-file FILE stores the keep-alive registration's password (the
// first line of a file only its owner may read) in the user's settings, where the core reads it.
//
//   init [mode]                      start the core (mode 1: check only)
//   uninit                           stop it
//   register EXT SERVER PERIOD FLAG  keep-alive registration of EXT at SERVER (dotted)
//   call NUMBER                      place a call (NUMBER or USER@HOST)
//   answer | drop | reject           the line's call
//   digits TEXT                      send digits ("m" first: a re-INVITE)
//   ring start|stop                  the local ring
//   set KIND VALUE                   configuration: KIND 0-6 (text kinds take the rest of the line)
//   get KIND                         configuration kinds 1, 3, 4
//   sleep MS                         wait
//   quit                             stop (uninit first) and leave
#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RegisterPassword.h"
#include "cantivo/CantivoLoader.h"
#include "platform/win/registry.h"
#include "standin.h"

namespace {

std::mutex g_out;
// The host's own answers and notifications. The core and its libraries print their diagnostics
// to the process's standard output; the host keeps that descriptor for itself and points the
// process's standard output at standard error, so that nothing the core prints lands among the
// host's lines.
FILE* g_answers = stdout;

void TakeStandardOutput() {
  std::fflush(stdout);
  const int own = ::dup(STDOUT_FILENO);
  if (own < 0) return;
  FILE* f = ::fdopen(own, "w");
  if (f == nullptr) {
    ::close(own);
    return;
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(f);
    return;
  }
  g_answers = f;
}

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::fputs(line.c_str(), g_answers);
  std::fputc('\n', g_answers);
  std::fflush(g_answers);
}

const char* CallEventName(int32_t word) {
  switch (word) {
    case CANTIVO_CALL_INCOMING:
      return "incoming";
    case CANTIVO_CALL_ALERTING:
      return "alerting";
    case CANTIVO_CALL_PLACED:
      return "placed";
    case CANTIVO_CALL_CONNECTED:
      return "connected";
    case CANTIVO_CALL_RELEASED:
      return "released";
    default:
      return "?";
  }
}

int32_t OnNotify(sCantivoNotify* n) {
  std::ostringstream s;
  s << "notify code=" << n->code;
  if (n->code == CANTIVO_NOTIFY_CALL) {
    s << " event=" << CallEventName(n->payload[0]);
    if (n->payload[0] == CANTIVO_CALL_RELEASED) s << " result=" << n->payload[2];
  } else if (n->code == CANTIVO_NOTIFY_DEVICE) {
    s << " device=" << (n->payload[0] == CANTIVO_DEVICE_RING ? "ring" : "audio");
  } else {
    s << " words=";
    for (int i = 0; i < 12; ++i) s << (i ? "," : "") << n->payload[i];
  }
  Print(s.str());
  return 0;
}

// The core beside this program (build/<preset>/lib), or the path given with --core.
std::string DefaultCorePath(const char* argv0) {
  std::string self = argv0;
  const size_t slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/../../lib/CantivoCoreDLL.so";
}

// The first value of the secrets file `path` (only its owner may read it) as the registration password of the
// user's settings, sealed. False with a message otherwise.
bool StorePassword(const std::string& path, std::string& error) {
  std::vector<std::string> values;
  if (!standin::ReadSecretLines(path, values, error)) return false;
  if (values.empty()) {
    error = path + " is empty";
    return false;
  }
  const bool stored = cantivo::StoreRegisterPassword(values.front());
  for (std::string& v : values) std::fill(v.begin(), v.end(), '\0');
  if (!stored) error = "cannot write the settings";
  return stored;
}

int Run(CantivoApi& core, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty() || cmd[0] == '#') return 0;
  auto rest = [&] {
    std::string text;
    std::getline(in >> std::ws, text);
    return text;
  };
  int32_t rc = 0;
  if (cmd == "init") {
    sCantivoInit init{};
    init.callback = OnNotify;
    in >> init.mode;
    rc = core.Initialize(init);
  } else if (cmd == "uninit") {
    rc = core.Uninitialize();
  } else if (cmd == "register") {
    std::string ext, server;
    int32_t period = 30, flag = 0;
    in >> ext >> server >> period >> flag;
    rc = core.SIPKARegister(ext.c_str(), static_cast<int32_t>(ext.size()), inet_addr(server.c_str()), period,
                            flag);
  } else if (cmd == "call") {
    const std::string number = rest();
    int32_t id = -1;
    rc = core.MakeCall(static_cast<int32_t>(number.size()), number.c_str(), &id);
  } else if (cmd == "answer") {
    rc = core.AnswerCall(0);
  } else if (cmd == "drop") {
    rc = core.DropCall(0);
  } else if (cmd == "reject") {
    rc = core.RejectCall(0);
  } else if (cmd == "digits") {
    const std::string digits = rest();
    rc = core.SendDigits(digits.c_str(), static_cast<int32_t>(digits.size()));
  } else if (cmd == "ring") {
    std::string what;
    in >> what;
    rc = core.RingEP(0, what == "start" ? 1 : 0);
  } else if (cmd == "set" || cmd == "get") {
    sCantivoConfig c{};
    in >> c.kind;
    if (cmd == "set") {
      const std::string value = rest();
      if (c.kind == CANTIVO_CONFIG_AUDIO_DEVICE || c.kind == CANTIVO_CONFIG_DISPLAY ||
          c.kind == CANTIVO_CONFIG_RING_DEVICE) {
        std::memcpy(c.value, value.data(), std::min(value.size(), sizeof c.value - 1));
      } else if (c.kind == CANTIVO_CONFIG_ECHO) {
        int enable = 0, threshold = 0;
        std::sscanf(value.c_str(), "%d %d", &enable, &threshold);
        c.value[0] = static_cast<uint8_t>(enable != 0);
        const auto t = static_cast<uint16_t>(threshold);
        std::memcpy(c.value + 2, &t, 2);
      } else {
        const int32_t v = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 0));
        std::memcpy(c.value, &v, 4);
      }
      rc = core.SetConfig(c);
    } else {
      rc = core.GetConfig(&c);
      int32_t word = 0;
      std::memcpy(&word, c.value, 4);
      if (c.kind == CANTIVO_CONFIG_DISPLAY) {
        Print("value=" +
              std::string(reinterpret_cast<char*>(c.value), strnlen(reinterpret_cast<char*>(c.value), 261)));
      } else {
        Print("value=" + std::to_string(word));
      }
    }
  } else if (cmd == "sleep") {
    int ms = 0;
    in >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
  } else if (cmd == "quit") {
    return 1;
  } else {
    Print("unknown command: " + cmd);
    return 0;
  }
  Print(cmd + " -> " + std::to_string(rc));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = DefaultCorePath(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--core") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (std::strcmp(argv[i], "--password-file") == 0 && i + 1 < argc) {
      std::string error;
      if (!StorePassword(argv[++i], error)) {
        std::cerr << error << "\n";
        return 2;
      }
    } else {
      std::cerr << "usage: cantivo-host [--core PATH/CantivoCoreDLL.so] [--password-file FILE] < commands\n";
      return 2;
    }
  }
  TakeStandardOutput();
  CantivoApi core;
  const std::string error = core.Load(path);
  if (!error.empty()) {
    std::cerr << error << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (Run(core, line) != 0) break;
  }
  core.Uninitialize();
  return 0;
}
