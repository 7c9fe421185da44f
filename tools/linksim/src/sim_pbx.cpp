/*
 * Simulates the PBX end of the link. Constructing SimPbx installs Answer as the server's script,
 * so client commands are handed to it, and the destructor removes the script again. The setters
 * and the control verbs from AddVerbs change the lines, calls, remote extensions, version and
 * overrides under mu_. AnswerBase applies the silent and forced-result overrides first, then
 * answers the codes it knows and passes the others to AnswerFamilies. Records are zero-filled byte
 * vectors holding little-endian ints and truncated, NUL-padded texts. SendRing, SendStateChange
 * and SendCallDrop push events through the server.
 */
#include "sim_pbx.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/win/int_text.h"

namespace linksim {
namespace {

void PutInt(std::vector<uint8_t>& v, size_t at, int32_t x) {
  // Low byte first, so 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i));
}
void PutText(std::vector<uint8_t>& v, size_t at, size_t size, const std::string& text) {
  // Copies at most size-1 bytes, so the field's last byte keeps the vector's zero fill as a
  // terminator; a 13-character number in the 12-byte field keeps 11 characters.
  std::memcpy(v.data() + at, text.data(), std::min(text.size(), size - 1));
}
std::vector<uint8_t> IntBytes(int32_t x) {
  std::vector<uint8_t> v(4);
  PutInt(v, 0, x);
  return v;
}
// A decimal number, or a hexadecimal one written 0x...
bool Number(const std::string& text, int32_t* out) {
  // Only "0x" followed by at least one more character is read as hex; "0x" alone goes to
  // ParseInt32.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint32_t v = 0;
    const char* end = text.data() + text.size();
    // Parsed unsigned and then cast, so 0xFFFFFFFF gives -1; trailing non-hex characters or a
    // value past 32 bits are rejected.
    const auto [at, ec] = std::from_chars(text.data() + 2, end, v, 16);
    if (ec != std::errc() || at != end) return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  return platform::win::ParseInt32(text, *out) == platform::win::IntParse::kOk;
}
// The text of a parameter, or "" when the command has no such parameter.
std::string TextParam(const SimRecord& command, size_t index) {
  return index < command.params.size() ? command.params[index].AsText() : std::string();
}
int32_t IntParam(const SimRecord& command, size_t index) {
  return index < command.params.size() ? command.params[index].AsInt() : 0;
}

}  // namespace

SimPbx::SimPbx(LinkSimServer& server) : server_(server) {
  // The script captures this, which is why the destructor must clear it before the object goes
  // away.
  server.SetScript([this](const SimRecord& command) { return Answer(command); });
}

SimPbx::~SimPbx() { server_.SetScript(nullptr); }

void SimPbx::SetVersion(int32_t raw, int32_t release, int32_t build) {
  std::lock_guard<std::mutex> g(mu_);
  versionRaw_ = raw;
  release_ = release;
  build_ = build;
}

void SimPbx::AddLine(const SimLine& line) {
  std::lock_guard<std::mutex> g(mu_);
  lines_[line.pad] = line;
}

void SimPbx::SetKeepAlive(int32_t flag) {
  std::lock_guard<std::mutex> g(mu_);
  keepAlive_ = flag;
}

void SimPbx::SetSystem(int32_t systemId, int32_t options) {
  std::lock_guard<std::mutex> g(mu_);
  systemId_ = systemId;
  systemOptions_ = options;
}

void SimPbx::AddRemoteExt(const std::string& number, const std::string& firstName) {
  // The record is built before taking the lock: the number goes in a 12-byte field at 0 and the
  // first name in 32 bytes at 12, and the rest stays zero.
  std::vector<uint8_t> r(kRemoteExtRecord, 0);
  PutText(r, 0, 12, number);
  PutText(r, 12, 32, firstName);
  std::lock_guard<std::mutex> g(mu_);
  remoteExts_.push_back(std::move(r));
}

void SimPbx::SetCall(int32_t pad, const SimCall& call) {
  std::lock_guard<std::mutex> g(mu_);
  // Assigns and then works on the stored copy, so a call given with startTime 0 is stamped with
  // the current time as its start.
  SimCall& stored = calls_[pad] = call;
  if (stored.startTime == 0) stored.startTime = static_cast<int32_t>(std::time(nullptr));
}

void SimPbx::SetLogonResult(int32_t result) {
  std::lock_guard<std::mutex> g(mu_);
  logonResult_ = result;
}

void SimPbx::SetRedirect(const std::string& host, int32_t port, int32_t flag) {
  std::lock_guard<std::mutex> g(mu_);
  redirectHost_ = host;
  redirectPort_ = port;
  redirectFlag_ = flag;
}

void SimPbx::SetResult(int32_t code, int32_t result) {
  std::lock_guard<std::mutex> g(mu_);
  results_[code] = result;
}

void SimPbx::SetSilent(int32_t code, bool silent) {
  std::lock_guard<std::mutex> g(mu_);
  if (silent) {
    silent_.insert(code);
  } else {
    silent_.erase(code);
  }
}

void SimPbx::ClearOverrides() {
  std::lock_guard<std::mutex> g(mu_);
  results_.clear();
  silent_.clear();
  logonResult_ = 0;
  // Clearing the host alone turns redirection off, because logon and GET_REDIRECTINFO test only
  // redirectHost_.
  redirectHost_.clear();
}

bool SimPbx::OldGeneration() const {
  // The generations that still use the 105-byte line record.
  const int32_t raw = versionRaw_;
  // The low nibble is masked off, so 0x2513 falls in family 0x2510 and is old. 0x2730 matches no
  // family and its high byte is not 0x26, so it is new. An unset version of 0 also counts as old.
  const int32_t family = raw & 0xFFF0;
  return raw == 0 || raw == 0x29 || family == 0x2500 || family == 0x2510 || family == 0x2520 ||
         (raw & 0xFF00) == 0x2600;
}

std::vector<uint8_t> SimPbx::LineRecord(const SimLine& line, bool formC) {
  // Both forms hold pad, state, type and number at the same offsets; form C moves the names from
  // 33 and 65 to 36 and 68 and widens the port field from 5 bytes to 9.
  std::vector<uint8_t> r(formC ? kLineRecordC : kLineRecordAB, 0);
  PutInt(r, 0, line.pad);
  PutInt(r, 4, line.state);
  PutInt(r, 8, line.type);
  PutText(r, 12, 12, line.number);
  if (formC) {
    PutText(r, 36, 32, line.firstName);
    PutText(r, 68, 32, line.lastName);
    PutText(r, 100, 9, line.port);
  } else {
    PutText(r, 33, 32, line.firstName);
    PutText(r, 65, 32, line.lastName);
    PutText(r, 97, 5, line.port);
  }
  return r;
}

bool SimPbx::SendRing(int32_t location, const SimCall& call, bool ringBack) {
  // The session id goes in front of CallInfo's block, which itself begins with the session id.
  std::vector<uint8_t> block = IntBytes(call.sessionId);
  const std::vector<uint8_t> info = CallInfo(call);
  block.insert(block.end(), info.begin(), info.end());
  return server_.SendEvent(ringBack ? 5002 : 5001, location, {SimParam::Block(1, 4, block)});
}

bool SimPbx::SendStateChange(int32_t location, int32_t state, int32_t otherPad, const std::string& otherNumber) {
  return server_.SendEvent(5003, location,
                           {SimParam::Int(1, state), SimParam::Int(2, otherPad), SimParam::Text(3, otherNumber)});
}

bool SimPbx::SendCallDrop(int32_t location, int32_t otherPad) {
  return server_.SendEvent(5007, location, {SimParam::Int(1, otherPad)});
}

std::vector<uint8_t> SimPbx::CallInfo(const SimCall& call) {
  // Each field sits at a fixed offset, and the bytes between fields stay zero.
  std::vector<uint8_t> b(kCallInfoBlock, 0);
  PutInt(b, 0, call.sessionId);
  PutInt(b, 4, call.callerPad);
  PutText(b, 12, 41, call.callerNumber);
  PutText(b, 53, 65, call.callerName);
  PutInt(b, 118, call.calledPad);
  PutText(b, 123, 41, call.calledNumber);
  PutText(b, 164, 65, call.calledName);
  PutInt(b, 229, call.workgroupPad);
  PutText(b, 233, 11, call.workgroupNumber);
  PutText(b, 425, 41, call.aniNumber);
  // The server's clock now and the call's start, as a server reports them.
  PutInt(b, 466, static_cast<int32_t>(std::time(nullptr)));
  PutInt(b, 470, call.startTime);
  b[478] = call.flags;
  return b;
}

std::vector<SimRecord> SimPbx::AnswerBase(const SimRecord& command) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A silent code gets no reply at all, and a forced result goes out with no parameters. Both
    // are checked before the switch, so they apply to LOGON too. The lock is released first
    // because several cases lock mu_ again.
    if (silent_.count(command.code) != 0) return {};
    auto forced = results_.find(command.code);
    if (forced != results_.end()) return {MakeResponse(command, forced->second)};
  }
  switch (command.code) {
    case 1048: {  // GET_VERSION
      std::lock_guard<std::mutex> g(mu_);
      std::vector<SimParam> p{SimParam::Int(1, versionRaw_), SimParam::Int(2, release_)};
      // A build of -1, the version verb's default, leaves out parameter 3.
      if (build_ >= 0) p.push_back(SimParam::Int(3, build_));
      return {MakeResponse(command, 0, std::move(p))};
    }
    case 1016:  // LOGON
      return AnswerLogon(command);
    case 1129: {  // GET_REDIRECTINFO
      std::lock_guard<std::mutex> g(mu_);
      // Without a redirect host the request fails with kSimLogonFailed.
      if (redirectHost_.empty()) return {MakeResponse(command, kSimLogonFailed)};
      return {MakeResponse(command, 0,
                           {SimParam::Text(1, redirectHost_), SimParam::Int(2, redirectPort_),
                            SimParam::Int(3, redirectFlag_)})};
    }
    case 1027: {  // GET_SYSCONFIG: the system information here, the other kinds with the families
      const int32_t mask = IntParam(command, 0);
      // Only mask 256 is answered here; every other mask goes to AnswerFamilies.
      if (mask != 256) return AnswerFamilies(command);
      std::lock_guard<std::mutex> g(mu_);
      std::vector<uint8_t> block(16, 0);
      PutInt(block, 0, 4);
      PutInt(block, 4, 8);
      PutInt(block, 8, systemId_);
      PutInt(block, 12, systemOptions_);
      return {MakeResponse(command, 0, {SimParam::Int(1, mask), SimParam::Block(2, 5, block)})};
    }
    case 1021:  // GET_LINEINFO
      return AnswerLineInfo(command);
    case 1130:  // GET_REMOTEEXT
      return AnswerRemoteExt(command);
    case 1024: {  // GET_CALLINFO
      const int32_t pad = IntParam(command, 0);
      SimCall call;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = calls_.find(pad);
        if (it != calls_.end()) call = it->second;
      }
      std::vector<uint8_t> block = IntBytes(pad);
      const std::vector<uint8_t> info = CallInfo(call);
      block.insert(block.end(), info.begin(), info.end());
      return {MakeResponse(command, 0, {SimParam::Block(1, 4, block)})};
    }
    case 1029:  // GET_SERVERTIMESTAMP
      return {MakeResponse(command, 0, {SimParam::Int(1, 1700000000)})};
    case 1009:  // PLAY: the stop answers with the offset reached
      // Parameter 0 equal to 2 marks the stop, which is answered with the offset 4000; every other
      // form of PLAY gets a plain success.
      if (IntParam(command, 0) == 2) return {MakeResponse(command, 0, {SimParam::Int(1, 4000)})};
      return {MakeResponse(command, 0)};
    case 1012:  // SIM_CHARS: the client waits for nothing
      return {MakeResponse(command, 0)};
    case 1007: {  // RESET of a line
      std::lock_guard<std::mutex> g(mu_);
      auto it = lines_.find(command.location);
      // An unknown location answers 3005; a known line is reset to state 0.
      if (it == lines_.end()) return {MakeResponse(command, 3005)};
      it->second.state = 0;
      return {MakeResponse(command, 0)};
    }
    default:
      return AnswerFamilies(command);
  }
}

std::vector<SimRecord> SimPbx::AnswerLogon(const SimRecord& command) {
  const std::string extension = TextParam(command, 1);
  const std::string password = TextParam(command, 2);
  std::lock_guard<std::mutex> g(mu_);
  // A redirect wins over any logonResult_.
  if (!redirectHost_.empty()) return {MakeResponse(command, kSimNeedRedirect)};
  // 3052 still goes through the line and password checks and is then sent as the result code: with
  // a matching line the reply is 3052, carrying the pad and the keep-alive.
  if (logonResult_ != 0 && logonResult_ != 3052) return {MakeResponse(command, logonResult_)};
  const SimLine* line = nullptr;
  for (const auto& [pad, l] : lines_)
    if (l.number == extension) line = &l;
  if (line == nullptr) return {MakeResponse(command, kSimLogonFailed)};
  // A line with no password accepts any password.
  if (!line->password.empty() && line->password != password) return {MakeResponse(command, kSimInvalidPassword)};
  SimRecord r = MakeResponse(command, logonResult_, {SimParam::Int(1, line->pad), SimParam::Int(2, keepAlive_)});
  // The reply's location is the logged-on line's pad.
  r.location = line->pad;
  return {r};
}

std::vector<SimRecord> SimPbx::AnswerLineInfo(const SimRecord& command) {
  const int32_t wanted = IntParam(command, 0);
  std::lock_guard<std::mutex> g(mu_);
  const bool formC = !OldGeneration();
  std::vector<SimLine> lines;
  for (const auto& [pad, line] : lines_)
    if (wanted == 0 || pad == wanted) lines.push_back(line);
  // An unknown single pad answers 3005; an empty table with wanted 0 answers only the list end.
  if (wanted != 0 && lines.empty()) return {MakeResponse(command, 3005)};
  std::vector<SimRecord> replies;
  for (size_t at = 0; at < lines.size(); at += kLinesPerReply) {
    const size_t n = std::min(lines.size() - at, static_cast<size_t>(kLinesPerReply));
    std::vector<uint8_t> block;
    for (size_t i = 0; i < n; ++i) {
      const std::vector<uint8_t> r = LineRecord(lines[at + i], formC);
      block.insert(block.end(), r.begin(), r.end());
    }
    replies.push_back(
        MakeResponse(command, 0, {SimParam::Int(1, static_cast<int32_t>(n)), SimParam::Block(2, 4, block)}));
  }
  // A single line is one reply; the whole table is a series with its end.
  if (wanted == 0) replies.push_back(MakeResponse(command, kSimListEnd));
  return replies;
}

std::vector<SimRecord> SimPbx::AnswerRemoteExt(const SimRecord& command) {
  const std::string wanted = TextParam(command, 0);
  std::lock_guard<std::mutex> g(mu_);
  std::vector<SimRecord> replies;
  std::vector<uint8_t> block;
  int32_t n = 0;
  for (const auto& r : remoteExts_) {
    // Compares the number field up to its first NUL within 12 bytes; an empty request matches
    // every record.
    if (!wanted.empty() && std::string(reinterpret_cast<const char*>(r.data()), strnlen(reinterpret_cast<const char*>(r.data()), 12)) != wanted)
      continue;
    block.insert(block.end(), r.begin(), r.end());
    ++n;
  }
  if (n > 0) replies.push_back(MakeResponse(command, 0, {SimParam::Int(1, n), SimParam::Block(2, 2, block)}));
  // A named extension that is found gets one reply and no end, one that is not found gets only the
  // end, and the full list ends with the list-end record.
  if (wanted.empty() || n == 0) replies.push_back(MakeResponse(command, kSimListEnd));
  return replies;
}

void SimPbx::AddVerbs(SimControl& control) {
  AddExtendedVerbs(control);
  control.Add("version", "version RAW RELEASE [BUILD]  the version answer (RAW as 0x2730 or 10032)",
              [this](const std::vector<std::string>& w) -> std::string {
                int32_t raw = 0, release = 0, build = -1;
                if (w.size() < 3 || !Number(w[1], &raw) || !Number(w[2], &release) ||
                    (w.size() > 3 && !Number(w[3], &build)))
                  return "error: version needs RAW RELEASE [BUILD]";
                SetVersion(raw, release, build);
                return "ok";
              });
  control.Add("line", "line PAD TYPE NUMBER [PASSWORD [FIRST [LAST]]]  add or replace a line",
              [this](const std::vector<std::string>& w) -> std::string {
                SimLine l;
                // The pad must be above zero, because GET_LINEINFO treats 0 as a request for every
                // line.
                if (w.size() < 4 || !Number(w[1], &l.pad) || l.pad <= 0 || !Number(w[2], &l.type))
                  return "error: line needs PAD TYPE NUMBER";
                l.number = w[3];
                if (w.size() > 4) l.password = w[4];
                if (w.size() > 5) l.firstName = w[5];
                if (w.size() > 6) l.lastName = w[6];
                // A line with the same pad is replaced whole, and its state goes back to SimLine's
                // default.
                AddLine(l);
                return "ok";
              });
  control.Add("lines", "lines  list the lines", [this](const std::vector<std::string>&) {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& [pad, l] : lines_)
      out += std::to_string(pad) + " type " + std::to_string(l.type) + " number " + l.number + " state " +
             std::to_string(l.state) + "\n";
    // Drops the final newline.
    return out.empty() ? std::string("no lines") : out.substr(0, out.size() - 1);
  });
  control.Add("logon-result", "logon-result CODE  answer every logon with CODE (0: check the lines)",
              [this](const std::vector<std::string>& w) -> std::string {
                int32_t code = 0;
                if (w.size() < 2 || !Number(w[1], &code)) return "error: logon-result needs a code";
                SetLogonResult(code);
                return "ok";
              });
  control.Add("redirect", "redirect HOST PORT [FLAG] | redirect off  send logons elsewhere",
              [this](const std::vector<std::string>& w) -> std::string {
                if (w.size() == 2 && w[1] == "off") {
                  SetRedirect("", 0, 0);
                  return "ok";
                }
                int32_t port = 0, flag = 0;
                if (w.size() < 3 || !Number(w[2], &port) || (w.size() > 3 && !Number(w[3], &flag)))
                  return "error: redirect needs HOST PORT [FLAG]";
                SetRedirect(w[1], port, flag);
                return "ok";
              });
  control.Add("result", "result CODE RESULT | result CODE silent | result clear  force answers",
              [this](const std::vector<std::string>& w) -> std::string {
                if (w.size() == 2 && w[1] == "clear") {
                  ClearOverrides();
                  return "ok";
                }
                int32_t code = 0, result = 0;
                if (w.size() < 3 || !Number(w[1], &code)) return "error: result needs CODE RESULT";
                // "silent" is tested before the number. A silent code stays silent after a later
                // result for it, because AnswerBase checks silent_ first; only "result clear"
                // empties it.
                if (w[2] == "silent") {
                  SetSilent(code, true);
                } else if (Number(w[2], &result)) {
                  SetResult(code, result);
                } else {
                  return "error: result needs CODE RESULT";
                }
                return "ok";
              });
  control.Add("hold", "hold CODE COUNT  answer COUNT commands of CODE together, newest first",
              [this](const std::vector<std::string>& w) -> std::string {
                int32_t code = 0, count = 0;
                if (w.size() < 3 || !Number(w[1], &code) || !Number(w[2], &count) || count < 1)
                  return "error: hold needs CODE COUNT";
                HoldAnswers(code, static_cast<size_t>(count));
                return "ok";
              });
}

}  // namespace linksim
