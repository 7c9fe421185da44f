// Commands a person gives the simulated link server, on its standard input or its control port.
// Each command is one line: a verb and its words; the reply is one line or more. New verbs are
// added with Add, so the table grows with the server's needs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link_sim_server.h"

namespace linksim {

class SimControl {
 public:
  // The reply to the command's words (words[0] is the verb).
  using Handler = std::function<std::string(const std::vector<std::string>& words)>;

  // Comes with: event, drop, help.
  explicit SimControl(LinkSimServer& server);
  void Add(const std::string& verb, const std::string& usage, Handler handler);
  // The reply to one command line ("" for an empty line).
  std::string Execute(const std::string& line) const;

 private:
  struct Verb {
    std::string usage;
    Handler handler;
  };
  std::map<std::string, Verb> verbs_;
};

// One parameter written as ID:TYPE:VALUE, TYPE being int, byte, text or block (VALUE in hex, a
// type-5 block); false with `error` set when it is not such a text.
bool ParseSimParam(const std::string& text, SimParam* out, std::string* error);

}  // namespace linksim
