// vexa-uiview: hosts one registered control and lets a person drive it from the command line.
//
//   vexa-uiview PROGID [--out DIR] [--size WIDTHxHEIGHT] [--back RRGGBB] [--sound]
//
// Commands, one per line on standard input:
//   call NAME [ARG ...]   calls a method (or reads a property) by name; the arguments go by
//                         reference and are listed again afterwards (out-parameters)
//   get NAME              reads a property
//   set NAME VALUE        writes a property
//   wait MS               lets the control run (timers, sockets, events) for MS milliseconds
//   until EVENT [MS]      lets the control run until it fires the event listed as EVENT, e.g.
//                         Ticked(3) or "Done(1, 2)", for at most MS milliseconds (10000)
//   snap [FILE]           writes the control's window as PNG
//   quit
// Arguments: whole numbers become 32-bit integers, numbers with a point doubles, true and false
// Booleans, anything else (or "quoted text") text. After each call, set, wait and until the window is
// written to DIR/step-NNN.png, and the events fired and message boxes shown meanwhile are listed.
// Message boxes are answered with their first button; modal dialogs are drawn to
// DIR/dialog-NNN.png and closed. With --sound the control's sounds are played on the sound device
// of the audio layer.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/variant.h"
#include "platform/ui/compose.h"
#include "platform/ui/dialog.h"
#include "platform/ui/png.h"
#include "platform/ui/test_container.h"
#include "platform/win/int_text.h"

namespace {

namespace ui = platform::ui;
namespace com = platform::com;

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string token;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') token += line[i++];
      ++i;
      out.push_back("\"" + token);  // marks quoted text
      continue;
    }
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') token += line[i++];
    out.push_back(token);
  }
  return out;
}

com::Variant Argument(const std::string& token) {
  if (!token.empty() && token[0] == '"') return com::Variant::FromUtf8(token.substr(1));
  if (token == "true") return com::Variant::Bool(true);
  if (token == "false") return com::Variant::Bool(false);
  int32_t n = 0;
  if (platform::win::ParseInt32(token, n) == platform::win::IntParse::kOk) return com::Variant(n);
  char* end = nullptr;
  const double d = std::strtod(token.c_str(), &end);
  if (!token.empty() && *end == '\0') return com::Variant(d);
  return com::Variant::FromUtf8(token);
}

std::string Text(const com::Variant& v) {
  if (v.vt() == VT_EMPTY) return "(empty)";
  com::Variant copy = v;
  if (FAILED(copy.ChangeType(VT_BSTR))) return "(value of type " + std::to_string(v.vt()) + ")";
  return copy.Utf8();
}

class Viewer {
 public:
  Viewer(ui::TestContainer& c, std::string out) : c_(c), out_(std::move(out)) {
    c_.host().SetDefaultModalDriver([this](ui::Dialog& d) {
      const std::string file = Name("dialog");
      ui::Snapshot(d, file);
      std::cout << "dialog " << d.DialogClass() << " \"" << d.Text() << "\" drawn to " << file
                << ", closed\n";
    });
  }

  bool Start(const std::string& progId) {
    const HRESULT hr = c_.Create(progId, &control_);
    if (FAILED(hr)) {
      std::cerr << "cannot create " << progId << ": " << std::hex << "0x" << static_cast<uint32_t>(hr)
                << std::dec << "\n";
      return false;
    }
    std::cout << "created " << progId << "\n";
    Step();
    return true;
  }

  // False on quit.
  bool Run(const std::string& line) {
    const std::vector<std::string> t = Split(line);
    if (t.empty() || t[0][0] == '#') return true;
    const std::string& cmd = t[0];
    if (cmd == "quit") return false;
    if (cmd == "call" && t.size() >= 2) {
      // Arguments go by reference, so out-parameters come back and are shown.
      std::vector<com::Variant> values;
      for (size_t i = 2; i < t.size(); ++i) values.push_back(Argument(t[i]));
      std::vector<com::Variant> args;
      for (com::Variant& v : values) args.push_back(ui::TestContainer::Ref(v));
      com::Variant result;
      const HRESULT hr = c_.Invoke(control_.Get(), Bare(t[1]), args, &result);
      Report(hr, result);
      if (SUCCEEDED(hr) && !values.empty()) {
        std::cout << "arguments:";
        for (const com::Variant& v : values) std::cout << " " << Text(v);
        std::cout << "\n";
      }
      Step();
    } else if (cmd == "get" && t.size() == 2) {
      com::Variant result;
      Report(c_.Get(control_.Get(), Bare(t[1]), &result), result);
    } else if (cmd == "set" && t.size() == 3) {
      Report(c_.Put(control_.Get(), Bare(t[1]), Argument(t[2])), com::Variant());
      Step();
    } else if (cmd == "wait" && t.size() == 2) {
      const int32_t ms = platform::win::ParseInt32Saturating(t[1]);
      c_.Advance(ms > 0 ? static_cast<uint64_t>(ms) : 0);
      Step();
    } else if (cmd == "until" && (t.size() == 2 || t.size() == 3)) {
      const std::string event = Bare(t[1]);
      const int32_t ms = t.size() == 3 ? platform::win::ParseInt32Saturating(t[2]) : 10000;
      const bool fired = c_.RunUntil(
          [&] {
            const std::vector<ui::FiredEvent> events = c_.Events();
            for (size_t i = eventsSeen_; i < events.size(); ++i) {
              if (Listed(events[i]) == event) return true;
            }
            return false;
          },
          ms > 0 ? static_cast<uint64_t>(ms) : 0);
      if (!fired) std::cout << "not fired within " << ms << " ms: " << event << "\n";
      Step();
    } else if (cmd == "snap") {
      const std::string file = t.size() >= 2 ? Bare(t[1]) : Name("snap");
      std::cout << (c_.Snapshot(control_.Get(), file) ? "wrote " : "cannot write ") << file << "\n";
    } else {
      std::cout << "? " << line << "\n";
    }
    return true;
  }

 private:
  static std::string Bare(const std::string& token) {
    return !token.empty() && token[0] == '"' ? token.substr(1) : token;
  }

  std::string Name(const std::string& kind) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s-%03d.png", kind.c_str(), ++files_);
    return out_ + "/" + buf;
  }

  void Report(HRESULT hr, const com::Variant& result) {
    if (SUCCEEDED(hr)) {
      std::cout << "= " << Text(result) << "\n";
    } else {
      std::cout << "failed 0x" << std::hex << static_cast<uint32_t>(hr) << std::dec << " " << c_.LastError()
                << "\n";
    }
  }

  // An event as its line lists it: Name(argument, ...).
  static std::string Listed(const ui::FiredEvent& e) {
    std::string text = (e.name.empty() ? "#" + std::to_string(e.id) : e.name) + "(";
    for (size_t k = 0; k < e.args.size(); ++k) text += (k ? ", " : "") + Text(e.args[k]);
    return text + ")";
  }

  // Lists what happened since the last step and draws the window.
  void Step() {
    c_.Pump();
    const std::vector<ui::FiredEvent> events = c_.Events();
    for (size_t i = eventsSeen_; i < events.size(); ++i) {
      const ui::FiredEvent& e = events[i];
      std::cout << "event " << Listed(e) << (e.onUiThread ? "" : " [other thread]") << "\n";
    }
    eventsSeen_ = events.size();
    const auto boxes = c_.host().MessageBoxes();
    for (size_t i = boxesSeen_; i < boxes.size(); ++i) {
      std::cout << "message box \"" << boxes[i].caption << "\": " << boxes[i].text << "\n";
    }
    boxesSeen_ = boxes.size();
    const std::string file = Name("step");
    if (c_.Snapshot(control_.Get(), file)) std::cout << "wrote " << file << "\n";
  }

  ui::TestContainer& c_;
  std::string out_;
  com::ComPtr<IDispatch> control_;
  size_t eventsSeen_ = 0;
  size_t boxesSeen_ = 0;
  int files_ = 0;
};

int Usage() {
  std::cerr << "usage: vexa-uiview PROGID [--out DIR] [--size WIDTHxHEIGHT] [--back RRGGBB] [--sound]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string progId = argv[1];
  std::string out = ".";
  ui::TestContainer::Options options;
  options.virtualTime = false;
  std::optional<int32_t> back;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--size" && i + 1 < argc) {
      const std::string s = argv[++i];
      const size_t x = s.find('x');
      if (x == std::string::npos) return Usage();
      options.frameSize = {platform::win::ParseInt32Saturating(s.substr(0, x)),
                           platform::win::ParseInt32Saturating(s.substr(x + 1))};
      if (options.frameSize.cx <= 0 || options.frameSize.cy <= 0) return Usage();
    } else if (a == "--sound") {
      options.playSounds = true;
    } else if (a == "--back" && i + 1 < argc) {
      const std::string hex = argv[++i];
      if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return Usage();
      const auto rgb = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
      back = static_cast<int32_t>(ui::RGB(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                                          static_cast<uint8_t>(rgb)));
    } else {
      return Usage();
    }
  }
  ::mkdir(out.c_str(), 0755);
  ui::TestContainer container(options);
  if (back) container.SetAmbient(DISPID_AMBIENT_BACKCOLOR, com::Variant(*back));
  Viewer viewer(container, out);
  if (!viewer.Start(progId)) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!viewer.Run(line)) break;
  }
  return 0;
}
