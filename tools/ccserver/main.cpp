// ccserver: the simulated call-centre server, by hand. Listens on 127.0.0.1 (a free port unless
// --port is given), prints frames and messages, and takes commands on standard input:
//   push <MessageName> [name=value ...]   send a message (an event) to the current session
//   result <MessageName> <text>           "Result" of the Return to that request
//   withhold <MessageName> on|off         answer that request or not
//   acks normal|withhold|wrong|double|delay <ms>
//   keepalive on|off                      answer keep-alive probes or not
//   close | cut | oversize | negative | short
//   quit
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "ccserver.h"
#include "platform/win/int_text.h"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::cout << line << std::endl;
}

int Usage() {
  std::cerr << "usage: ccserver [--port N] [--bind ADDRESS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t port = 0;
  std::string bind = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      if (platform::win::ParseInt32(argv[++i], port) != platform::win::IntParse::kOk || port < 0 ||
          port > 65535) {
        return Usage();
      }
    } else if (a == "--bind" && i + 1 < argc) {
      bind = argv[++i];
    } else {
      return Usage();
    }
  }
  ccserver::Server server;
  server.SetLogger(Say);
  ccserver::TcpServer tcp(server);
  if (!tcp.Start(static_cast<uint16_t>(port), bind)) {
    std::cerr << "ccserver: cannot listen on " << bind << ":" << port << "\n";
    return 1;
  }
  Say("listening on " + bind + ":" + std::to_string(tcp.Port()));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    auto options = server.Options();
    if (cmd == "quit") break;
    if (cmd == "push") {
      std::string name, field;
      in >> name;
      std::vector<std::pair<std::string, std::string>> fields;
      while (in >> field) {
        const size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
      }
      const int32_t id = server.PushEvent(name, fields);
      Say(id < 0 ? "no session" : "pushed as " + std::to_string(id));
    } else if (cmd == "result") {
      std::string name, text;
      in >> name;
      std::getline(in >> std::ws, text);
      server.SetResult(name, text);
    } else if (cmd == "withhold") {
      std::string name, on;
      in >> name >> on;
      server.SetWithheld(name, on == "on");
    } else if (cmd == "acks") {
      std::string mode;
      in >> mode;
      options.WithholdAcks = mode == "withhold";
      options.WrongAckId = mode == "wrong";
      options.DoubleAck = mode == "double";
      options.AckDelayMs = 0;
      if (mode == "delay") {
        std::string ms;
        in >> ms;
        options.AckDelayMs = static_cast<uint32_t>(std::max(0, platform::win::ParseInt32Saturating(ms)));
      }
      server.SetOptions(options);
    } else if (cmd == "keepalive") {
      std::string on;
      in >> on;
      options.AnswerKeepAlive = on != "off";
      server.SetOptions(options);
    } else if (cmd == "close") {
      server.SendClose();
    } else if (cmd == "cut") {
      server.CutConnection();
    } else if (cmd == "oversize") {
      server.SendRaw(ccserver::Server::OversizeFrame());
    } else if (cmd == "negative") {
      server.SendRaw(ccserver::Server::NegativeLengthFrame());
    } else if (cmd == "short") {
      server.SendRaw(ccserver::Server::ShortHeader());
    } else {
      Say("unknown command: " + cmd);
    }
  }
  tcp.Stop();
  return 0;
}
