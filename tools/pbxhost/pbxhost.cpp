/*
 * Hosts a telephony provider library loaded at run time and acts as the server that drives it.
 * Parsed options become environment variables and settings; PbxHost loads the library, opens its
 * control, walks board 0's spans and channels and pushes configuration tables. HostSink stores
 * each event record in an EventStore. One worker thread takes the records in order, prints a line
 * for each and hands it to a Policy. ChannelWork runs the policy's answers and releases per
 * channel, in order, on a pool of threads. Stop takes this apart in reverse: worker, queued jobs,
 * releases of busy calls, then the control.
 */
#include "pbxhost.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "AThread.h"
#include "platform/win/clock.h"
#include "platform/win/codepage.h"
#include "platform/win/int_text.h"
#include "platform/win/registry.h"
#include "standin.h"

namespace pbxhost {
namespace {

constexpr uint32_t kBoardNameChars = 32;
// How long Work waits for the next record before it flushes held-back output and checks stop_
// again. This bounds how long Stop waits for the worker.
constexpr uint32_t kWorkerWaitMs = 200;
// How long a wait for a record looks before it sleeps: a record that comes within it costs the
// provider's thread no wake-up (at 5,000 calls a second records come 100 us apart on average).
constexpr auto kWaitSpin = std::chrono::microseconds(500);
// Set on the worker while more records wait behind the one it handles: Print leaves its line
// in the output's buffer.
thread_local bool t_holdFlush = false;
// Allocator arenas of the process (see PbxHost::Start).
constexpr int kArenas = 2;
// The key of a channel's work.
uint64_t ChannelKey(int32_t span, int32_t channel) {
  // Puts the span in the high 32 bits and the channel in the low 32. Each is made unsigned first
  // so a negative channel cannot sign-extend over the span: (2,5) gives 0x0000000200000005.
  return (static_cast<uint64_t>(static_cast<uint32_t>(span)) << 32) | static_cast<uint32_t>(channel);
}

// Accepts 0 through 65535. Text ParseInt32 refuses, or a value out of range, leaves port untouched
// and gives false.
bool ParsePort(const std::string& text, uint16_t& port) {
  int32_t v = 0;
  if (platform::win::ParseInt32(text, v) != platform::win::IntParse::kOk || v < 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Creates the folder with any missing parents. It fails when the path is still not a directory
// afterwards, for example an existing file. Then it restricts the folder to its owner.
bool MakeDirectory(const std::string& dir, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    error = "cannot make the folder " + dir;
    return false;
  }
  ::chmod(dir.c_str(), 0700);
  return true;
}

// Gives two lowercase hex digits per byte, high nibble first: {0x0a, 0xff} gives "0aff".
std::string Hex(const unsigned char* bytes, size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Lowercase hex MD5 of the text's bytes from OpenSSL's one-shot EVP_Digest; an empty string when
// the digest fails.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  return Hex(digest, len);
}

// Compares in time independent of where the texts differ.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // ORs the XOR of every byte pair, so the loop runs the full length whatever it finds; only a
  // length mismatch returns early.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Names the telephony event values that DescribeEvent spells out; nullptr for any other value,
// which then stays unnamed in the line.
const char* TeleName(int32_t value) {
  switch (value) {
    case SP_TELE_CALLPRESENT: return "CALLPRESENT";
    case SP_TELE_ONHOOK: return "ONHOOK";
    case SP_TELE_RING_NO_ANSWER: return "RING_NO_ANSWER";
    case SP_TELE_ALERTED: return "ALERTED";
    case SP_TELE_CONNECTED: return "CONNECTED";
    case SP_TELE_REJECTED: return "REJECTED";
    case SP_TELE_RELEASE: return "RELEASE";
    case SP_TELE_OFFHOOK: return "OFFHOOK";
    case SP_TELE_CONFIG_MODIFIED: return "CONFIG_MODIFIED";
    default: return nullptr;
  }
}

}  // namespace

// ---- Options and environment ----

std::string Usage() {
  // The settings key constant is spliced into the text, so the key printed here is the one
  // WriteSetting writes under.
  return "usage: pbxhost [--lib PATH] [--data-root DIR] [--registry-dir DIR] [--bind ADDR] [--port N]\n"
         "               [--port2 N] [--trace] [--user EXT:PASSWORD]... [--users-file FILE]\n"
         "               [--logical-id N] [--seconds N] [--pstn USER:PASSWORD@ADDR[:PERIOD]]...\n"
         "               [--pstn-file FILE] [--take-over CONTEXT-FILE]\n"
         "  --user EXT:PASSWORD   a phone may register extension EXT (its digest user is EXT or extEXT)\n"
         "  --pstn USER:PASSWORD@ADDR[:PERIOD]  a PSTN trunk's account at the SIP server ADDR\n"
         "  --users-file FILE, --pstn-file FILE  the same, one value per line ('#' begins a comment);\n"
         "                        the file must be readable by its owner only. Passwords given on the\n"
         "                        command line can be seen by every local user (ps): use the files.\n"
         "\n"
         "Which calls are answered: pbxhost answers every call the provider offers it, and the provider\n"
         "offers a call on a channel of its board:\n"
         "  - a phone's call on an extension channel, when the phone registered (--user) and calls from\n"
         "    the address it registered from;\n"
         "  - a call from a PSTN trunk's SIP server (--pstn) on that trunk;\n"
         "  - any other call on a free SIP trunk channel.\n"
         "Phones and peers other than the provider's own (known by their User-Agent) get 486 Busy Here\n"
         "until the provider's user-agent check is off: the DWORD UserAgentFilter 0 under\n"
         "  HKLM\\" + std::string(kSelkarSettingsKey) + "\n"
         "in the settings store (--registry-dir, else $VX_REGISTRY_DIR, else $XDG_STATE_HOME/vexa/registry\n"
         "or ~/.local/state/vexa/registry), read when pbxhost starts; with the tool vexa-reg\n"
         "(build/<preset>/tools/regtool/):\n"
         "  VX_REGISTRY_DIR=DIR vexa-reg add \"HKLM\\" + std::string(kSelkarSettingsKey) +
         "\" UserAgentFilter REG_DWORD 0\n"
         "A call no free channel takes gets 486 as well. The board's channels are counted in\n"
         "  DATA-ROOT/zidovizu/sp/selkar/b00props.xml (--data-root, else $VX_DATA_ROOT, else\n"
         "  $XDG_DATA_HOME/vexa or ~/.local/share/vexa), written at the first start with 60 extension\n"
         "  channels, 12 SIP trunk channels and no PSTN trunk: the elements TotalExtChan, TotalTrunkChan\n"
         "  and TotalPstnTrk (at most 1024 each), read when pbxhost starts.\n";
}

// USER:PASSWORD@ADDR[:PERIOD]
static bool ParsePstn(const std::string& text, PstnAccount& out) {
  const size_t colon = text.find(':');
  const size_t at = text.rfind('@');
  if (colon == std::string::npos || colon == 0 || at == std::string::npos || at < colon) return false;
  out.user = text.substr(0, colon);
  out.password = text.substr(colon + 1, at - colon - 1);
  std::string addr = text.substr(at + 1);
  const size_t periodAt = addr.find(':');
  if (periodAt != std::string::npos) {
    if (platform::win::ParseInt32(addr.substr(periodAt + 1), out.period) != platform::win::IntParse::kOk ||
        out.period < 0)
      return false;
    addr.resize(periodAt);
  }
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  out.server = a.s_addr;
  return true;
}

// Splits at the first colon, so the password may contain colons. An empty extension is refused; an
// empty password is not.
static bool ParseUser(const std::string& value, User& out) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  out = {value.substr(0, colon), value.substr(colon + 1)};
  return true;
}

// Every option but --trace takes the next argument as its value and skips over it. The first
// unknown option or missing or malformed value stops parsing, with a message in error. Repeated
// single options overwrite earlier ones. --user, --pstn and their file forms append, one entry per
// value read.
bool ParseOptions(const std::vector<std::string>& args, HostOptions& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    const std::string value = hasValue ? args[i + 1] : std::string();
    auto needValue = [&] {
      if (!hasValue) error = a + " needs a value";
      return hasValue;
    };
    if (a == "--trace") {
      out.trace = true;
      continue;
    }
    // Checked before needValue, so an unknown last argument is reported as unknown rather than as
    // missing its value.
    if (a != "--lib" && a != "--data-root" && a != "--registry-dir" && a != "--bind" && a != "--port" &&
        a != "--port2" && a != "--user" && a != "--logical-id" && a != "--seconds" && a != "--pstn" &&
        a != "--take-over" && a != "--users-file" && a != "--pstn-file") {
      error = "unknown argument " + a;
      return false;
    }
    if (!needValue()) return false;
    ++i;
    if (a == "--lib") {
      out.library = value;
    } else if (a == "--data-root") {
      out.dataRoot = value;
    } else if (a == "--registry-dir") {
      out.registryDir = value;
    } else if (a == "--take-over") {
      out.takeOver = value;
    } else if (a == "--bind") {
      in_addr addr{};
      if (inet_pton(AF_INET, value.c_str(), &addr) != 1) {
        error = "--bind needs a dotted IPv4 address";
        return false;
      }
      out.bindAddr = value;
    } else if (a == "--port" || a == "--port2") {
      if (!ParsePort(value, a == "--port" ? out.port : out.port2)) {
        error = a + " needs a port number";
        return false;
      }
    } else if (a == "--user" || a == "--users-file") {
      std::vector<std::string> values;
      if (a != "--users-file")
        values.push_back(value);
      else if (!standin::ReadSecretLines(value, values, error))
        return false;
      for (const std::string& v : values) {
        User user;
        if (!ParseUser(v, user)) {
          error = a + " needs EXT:PASSWORD";
          return false;
        }
        out.users.push_back(user);
      }
    } else if (a == "--pstn" || a == "--pstn-file") {
      std::vector<std::string> values;
      if (a != "--pstn-file")
        values.push_back(value);
      else if (!standin::ReadSecretLines(value, values, error))
        return false;
      for (const std::string& v : values) {
        PstnAccount account;
        if (!ParsePstn(v, account)) {
          error = a + " needs USER:PASSWORD@ADDR[:PERIOD]";
          return false;
        }
        out.pstn.push_back(account);
      }
    } else {
      // Only --logical-id and --seconds reach here. A logical id may be negative, seconds may not,
      // and 0 seconds leaves main with no deadline.
      int32_t v = 0;
      if (platform::win::ParseInt32(value, v) != platform::win::IntParse::kOk || (a == "--seconds" && v < 0)) {
        error = a + " needs a number";
        return false;
      }
      if (a == "--seconds") out.seconds = static_cast<uint32_t>(v); else out.logicalId = v;
    }
  }
  return true;
}

// Creates the settings key under HKLM if it is absent and stores the value as a REG_DWORD. The key
// is closed even when only the set fails.
bool WriteSetting(const char* name, uint32_t value) {
  HKEY key = nullptr;
  const DWORD v = value;
  bool ok = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSelkarSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) == ERROR_SUCCESS;
  ok = ok && RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
  if (key != nullptr) RegCloseKey(key);
  return ok;
}

// Hands the options to the provider through environment variables. main calls this before
// PbxHost::Start, so they are in place when the library is loaded. An empty data root or registry
// dir leaves any variable already set in force. --trace writes TraceLevel 2 to the settings store.
bool PrepareEnvironment(const HostOptions& options, std::string& error) {
  if (!options.dataRoot.empty()) {
    if (!MakeDirectory(options.dataRoot, error)) return false;
    ::setenv("VX_DATA_ROOT", options.dataRoot.c_str(), 1);
  }
  if (!options.registryDir.empty()) {
    if (!MakeDirectory(options.registryDir, error)) return false;
    ::setenv("VX_REGISTRY_DIR", options.registryDir.c_str(), 1);
  }
  ::setenv("VX_SELKAR_SIP_ADDR", options.bindAddr.c_str(), 1);
  ::setenv("VX_SELKAR_SIP_PORT", std::to_string(options.port).c_str(), 1);
  ::setenv("VX_SELKAR_SIP_PORT2", std::to_string(options.port2).c_str(), 1);
  if (options.trace && !WriteSetting("TraceLevel", 2)) {
    error = "cannot write the trace setting";
    return false;
  }
  return true;
}

// ---- Records ----

int32_t ReadWord(const uint8_t* record, size_t offset) {
  // memcpy instead of a cast, so the offset need not be 4-byte aligned; the word is read in host
  // byte order.
  int32_t v = 0;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

// Stops at the first zero or after size bytes, so a field filled to its end without a terminator
// still gives at most size characters.
std::string ReadText(const uint8_t* record, size_t offset, size_t size) {
  const char* text = reinterpret_cast<const char*>(record + offset);
  return std::string(text, strnlen(text, size));
}

// The character count is a 16-bit word at lengthOffset, capped at chars: a length of 40 in a
// 32-character field reads 32 units. The UTF-16 units are then converted to UTF-8.
std::string ReadWideText(const uint8_t* record, size_t offset, size_t chars, size_t lengthOffset) {
  uint16_t length = 0;
  std::memcpy(&length, record + lengthOffset, sizeof length);
  if (length > chars) length = static_cast<uint16_t>(chars);
  std::u16string text(length, u'\0');
  std::memcpy(text.data(), record + offset, length * sizeof(char16_t));
  return platform::win::Utf16ToUtf8(text);
}

// Prints the common header words by fixed offset: class 32, value 36, board 4, span 8, channel 12,
// sub 40, length 0. Call-present, connected/rejected, registration and subscription records get
// details after it; other records get only the header.
std::string DescribeEvent(const uint8_t* record) {
  const int32_t cls = ReadWord(record, 32);
  const int32_t value = ReadWord(record, 36);
  char head[160];
  std::snprintf(head, sizeof head, "event class=%d value=%d board=%d span=%d channel=%d sub=%d length=%d", cls,
                value, ReadWord(record, 4), ReadWord(record, 8), ReadWord(record, 12), ReadWord(record, 40),
                ReadWord(record, 0));
  std::string line = head;
  if (cls == SP_EVCLASS_TELE && TeleName(value) != nullptr) {
    line += std::string(" TELE ") + TeleName(value);
    if (value == SP_TELE_CALLPRESENT) {
      line += " called=\"" + ReadWideText(record, sprec::kCallCalled, sprec::kCallNumberChars, sprec::kCallCalledLength) +
              "\" caller=\"" +
              ReadWideText(record, sprec::kCallCaller, sprec::kCallNumberChars, sprec::kCallCallerLength) + "\"";
    } else if (value == SP_TELE_CONNECTED || value == SP_TELE_REJECTED) {
      line += " word=" + std::to_string(ReadWord(record, sprec::kTeleWord));
    }
  } else if (cls == SP_EVCLASS_BOARD && value == SP_BOARD_REGISTRATION) {
    // Operation 0 is a registration, carrying the extension, source address, digest user and the
    // call id that the acknowledgement is sent with. Any other value is an unregistration.
    if (ReadWord(record, sprec::kRegOperation) == 0) {
      in_addr addr{};
      std::memcpy(&addr.s_addr, record + sprec::kRegRemoteAddr, sizeof addr.s_addr);
      char dotted[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
      line += " BOARD register ext=\"" + ReadText(record, sprec::kRegExtension, sprec::kRegExtensionSize) +
              "\" addr=" + dotted + " user=\"" + ReadText(record, sprec::kRegUser, sprec::kRegDigestTextSize) +
              "\" call=" + std::to_string(ReadWord(record, sprec::kRegCallId));
    } else {
      line += " BOARD unregister ext=\"" + ReadText(record, sprec::kUnregExtension, sprec::kUnregExtensionSize) +
              "\" reason=" + std::to_string(record[sprec::kUnregReason]);
    }
  } else if (cls == SP_EVCLASS_BOARD && value == SP_BOARD_SUBSCRIPTION) {
    line += " BOARD subscribe user=\"" + ReadText(record, sprec::kSubscriberUser, sprec::kSubscriberUserSize) + "\"";
  }
  return line;
}

namespace {

// Reads up to chars UTF-16 units, stopping at the first zero; for information fields that have no
// separate length word.
std::string WideField(const uint8_t* record, size_t offset, size_t chars) {
  std::u16string text;
  for (size_t i = 0; i < chars; ++i) {
    char16_t c = 0;
    std::memcpy(&c, record + offset + 2 * i, sizeof c);
    if (c == 0) break;
    text += c;
  }
  return platform::win::Utf16ToUtf8(text);
}

// Lays out a configuration table: the sSipTableBlobHeader at the start, extraSize bytes of
// table-specific data right after it, and the entries from form.headerSize on. Every byte not
// written stays zero.
template <class Entry>
std::vector<uint8_t> TableBlob(const SpTableForm& form, const std::vector<Entry>& entries, const void* extra,
                               size_t extraSize) {
  std::vector<uint8_t> blob(entries.size() * form.entrySize + form.headerSize + 1, 0);
  const sSipTableBlobHeader head{form.magic, form.headerSize, form.entrySize, static_cast<uint32_t>(entries.size())};
  std::memcpy(blob.data(), &head, sizeof head);
  if (extraSize > 0) std::memcpy(blob.data() + sizeof head, extra, extraSize);
  if (!entries.empty()) std::memcpy(blob.data() + form.headerSize, entries.data(), entries.size() * sizeof(Entry));
  return blob;
}

// Zero-fills the field, then copies at most size - 1 bytes, so a long text is cut but stays
// terminated: "123456" in a 4-byte field becomes "123".
void SetText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

}  // namespace

// Formats the board information block by fixed offsets. The span list is capped at three entries
// of 20 bytes from offset 364, whatever count the block reports.
std::string DescribeBoardInfo(const uint8_t* info) {
  char line[400];
  std::snprintf(line, sizeof line,
                "board information: id %d, type %d, name \"%s\", description \"%s\", status %d, serial %d, "
                "%d span(s), mark %d",
                ReadWord(info, 0), ReadWord(info, 4), WideField(info, 8, 32).c_str(), WideField(info, 72, 128).c_str(),
                ReadWord(info, 332), ReadWord(info, 352), ReadWord(info, 356), ReadWord(info, 360));
  std::string out = line;
  const int32_t spans = std::min<int32_t>(ReadWord(info, 356), 3);
  for (int32_t i = 0; i < spans; ++i) {
    std::snprintf(line, sizeof line, "; span %d kind %d status %d", ReadWord(info, 364 + 20 * i),
                  ReadWord(info, 368 + 20 * i), ReadWord(info, 372 + 20 * i));
    out += line;
  }
  return out;
}

std::string DescribeSpanInfo(const uint8_t* info) {
  char line[200];
  std::snprintf(line, sizeof line, "span %d: kind %d, status %d, capabilities %d, %d channel(s), %d resource(s)",
                ReadWord(info, 0), ReadWord(info, 4), ReadWord(info, 8), ReadWord(info, 12), ReadWord(info, 20),
                ReadWord(info, 24));
  return line;
}

// The channel number is the word at 76 and its status the word at 344; only the first three
// configuration words are printed.
std::string DescribeChannelInfo(const uint8_t* info, const int32_t config[4], int32_t resourceId) {
  char line[200];
  std::snprintf(line, sizeof line, "channel %d: status %d, configuration %d %d %d, resource %d", ReadWord(info, 76),
                ReadWord(info, 344), config[0], config[1], config[2], resourceId);
  return line;
}

// An IP restriction table with no entries, and the 16-bit word after its header, named enable, set
// to 0.
std::vector<uint8_t> MakeIpRestrictionBlob() {
  const int16_t enable = 0;
  return TableBlob(kIPRestrictForm, std::vector<sSipIPRestrictEntry>{}, &enable, sizeof enable);
}

// One entry per extension channel, numbered from 0, and none for a negative count. The first
// phones.size() channels get static phones: used flag, extension, address, port in network order
// and INFO support. Phones beyond the channel count are left out. The 32-bit word after the header
// is set to 10.
std::vector<uint8_t> MakeExtChanBlob(int32_t channels, const std::vector<StaticPhone>& phones) {
  std::vector<sSipExtChanEntry> entries(static_cast<size_t>(std::max(channels, 0)));
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memset(&entries[i], 0, sizeof entries[i]);
    entries[i].ChanNo = static_cast<int32_t>(i);
    if (i >= phones.size()) continue;
    entries[i].Used = 1;
    SetText(entries[i].ExtNo, sizeof entries[i].ExtNo, phones[i].ext);
    entries[i].IPAddr = phones[i].addr;
    entries[i].IPPort = htons(phones[i].port);
    entries[i].SupportInfoCall = phones[i].infoCall ? 1 : 0;
  }
  const int32_t keepAlive = 10;
  return TableBlob(kExtChanForm, entries, &keepAlive, sizeof keepAlive);
}

// One entry per trunk, none for a negative count, each with a register period of 60. The first
// accounts.size() trunks are enabled with the account's server, user, password and period.
std::vector<uint8_t> MakePstnTrkBlob(int32_t trunks, const std::vector<PstnAccount>& accounts) {
  std::vector<sSipPstnTrkEntry> entries(static_cast<size_t>(std::max(trunks, 0)));
  for (size_t i = 0; i < entries.size(); ++i) {
    sSipPstnTrkEntry& e = entries[i];
    std::memset(&e, 0, sizeof e);
    e.ChanID = static_cast<int32_t>(i);
    e.RegisterPeriod = 60;
    if (i >= accounts.size()) continue;
    e.Enable = 1;
    e.SIPSvrAddr = accounts[i].server;
    SetText(e.UserName, sizeof e.UserName, accounts[i].user);
    SetText(e.Password, sizeof e.Password, accounts[i].password);
    e.RegisterPeriod = accounts[i].period;
  }
  return TableBlob(kPstnTrkForm, entries, nullptr, 0);
}

// kIPRangeInitialSize zero bytes whose first 32-bit word holds the blob's own size.
std::vector<uint8_t> MakeIpRangeBlob() {
  std::vector<uint8_t> blob(kIPRangeInitialSize, 0);
  const uint32_t size = kIPRangeInitialSize;
  std::memcpy(blob.data(), &size, sizeof size);
  return blob;
}

// ---- Event store and sink ----

void EventStore::Add(const ReceivedEvent& event) {
  // Records live in a ring under ever-growing indexes: index i sits at slot (head_ + i - base_)
  // mod the ring size, base_ counting records dropped. Trim runs first to free room from records
  // already handled. A ring still full doubles to at least 64 slots, copied in order so head_
  // restarts at 0.
  std::unique_lock<std::mutex> g(mu_);
  Trim();
  if (count_ == ring_.size()) {
    std::vector<ReceivedEvent> bigger(std::max<size_t>(64, ring_.size() * 2));
    for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = event;
  ++count_;
  // gapUs_ is the time since the previous record, 0 if the clock reads earlier; WaitFor uses it to
  // decide whether to spin.
  gapUs_.store(event.us >= lastUs_ ? event.us - lastUs_ : 0, std::memory_order_relaxed);
  lastUs_ = event.us;
  // Trimmed again so that, once records are handled, at most keep_ stay. size_ is published with
  // release ordering so WaitFor's spin can see the new record without the lock.
  Trim();
  size_.store(base_ + count_, std::memory_order_release);
  const bool wake = waiters_ > 0;
  g.unlock();
  // Woken once the lock is free: a waiter woken under it would only wait again for the lock.
  if (wake) cv_.notify_all();
}

void EventStore::Trim() {
  // Drops the oldest record while more than keep_ are kept, but never one at or after handled_, so
  // the worker can still take every record it has not reached.
  while (count_ > keep_ && base_ < handled_) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
    ++base_;
  }
}

// Scans from max(from, base_) for the first kept record that match accepts and returns its index.
// Each time the store is notified, the scan resumes where the last one ended. It returns -1 on a
// timeout or after Wake.
int64_t EventStore::Expect(const std::function<bool(const ReceivedEvent&)>& match, uint32_t timeoutMs, size_t from) {
  const uint64_t deadline = platform::win::DeadlineAfter(timeoutMs);
  std::unique_lock<std::mutex> g(mu_);
  size_t next = from;
  int64_t found = -1;
  ++waiters_;
  platform::win::CurrentClock().WaitUntil(cv_, g, deadline, [&] {
    for (next = std::max(next, base_); next < base_ + count_; ++next)
      if (match(Slot(next))) {
        found = static_cast<int64_t>(next);
        return true;
      }
    return woken_;
  });
  --waiters_;
  return found;
}

bool EventStore::WaitFor(size_t index, uint32_t timeoutMs) {
  // A busy provider sends records closer together than a sleep and a wake-up take: look again
  // for a moment before sleeping, so that the provider's thread need not wake this one. While
  // they come farther apart the look would only burn the time, and this thread sleeps at once.
  const uint64_t gap = gapUs_.load(std::memory_order_relaxed);
  const auto spinEnd = std::chrono::steady_clock::now() + kWaitSpin;
  // The spin runs only while records lately came less than kWaitSpin apart, the wanted record is
  // still missing and the spin time lasts. A gap of 100 us spins; a gap of 2 ms goes straight to
  // the lock.
  while (gap < static_cast<uint64_t>(kWaitSpin.count()) && size_.load(std::memory_order_acquire) <= index &&
         std::chrono::steady_clock::now() < spinEnd)
    std::this_thread::yield();
  std::unique_lock<std::mutex> g(mu_);
  ++waiters_;
  platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(timeoutMs),
                                          [&] { return index < base_ + count_ || woken_; });
  --waiters_;
  // False after Wake even when the record is there, so a woken worker takes no more records and
  // looks at stop_.
  return index < base_ + count_ && !woken_;
}

ReceivedEvent EventStore::At(size_t index) {
  std::lock_guard<std::mutex> g(mu_);
  // Throws std::out_of_range for an index already trimmed or not yet received.
  if (index < base_ || index >= base_ + count_) throw std::out_of_range("no such event record kept");
  return Slot(index);
}

bool EventStore::Take(size_t index, ReceivedEvent& out) {
  std::lock_guard<std::mutex> g(mu_);
  // The index counts as reached before the range check, so every record below it may be trimmed
  // even when this one is not there.
  handled_ = std::max(handled_, index);
  if (index < base_ || index >= base_ + count_) return false;
  out = Slot(index);
  return true;
}

size_t EventStore::Size() {
  std::lock_guard<std::mutex> g(mu_);
  return base_ + count_;
}

void EventStore::Handled(size_t index) {
  std::lock_guard<std::mutex> g(mu_);
  // Work calls this when it ends, with the next index it would have taken, so Trim may drop
  // everything it took.
  handled_ = std::max(handled_, index);
  Trim();
}

void EventStore::Wake() {
  std::lock_guard<std::mutex> g(mu_);
  // woken_ stays set until Rearm, so every later WaitFor or Expect predicate is met at once; Start
  // calls Rearm before a new run.
  woken_ = true;
  cv_.notify_all();
}

void EventStore::Rearm() {
  std::lock_guard<std::mutex> g(mu_);
  woken_ = false;
}

HRESULT HostSink::OnEvent(sSPEvent* record) {
  // A null record is refused with E_INVALIDARG. Otherwise the fixed-size record is copied and
  // stamped with wall-clock milliseconds, steady-clock microseconds and the calling thread's id,
  // then stored. The record is stored before throwOnEvent can make the call throw.
  if (record == nullptr) return E_INVALIDARG;
  ReceivedEvent e;
  std::memcpy(e.bytes.data(), record, e.bytes.size());
  e.ms = platform::win::CurrentClock().NowMs();
  e.us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // thread_local, so gettid is called once per provider thread rather than once per record.
  thread_local const uint32_t tid = static_cast<uint32_t>(::gettid());
  e.tid = tid;
  store_.Add(e);
  if (throwOnEvent.load()) throw std::runtime_error("sink");
  return result.load();
}

HRESULT HostSink::SinkMapBoardId(int32_t logicalId, int32_t* mappedId) {
  // Both mappings add an adjustable offset to the logical id, ignore a null out pointer and return
  // S_OK either way.
  if (mappedId != nullptr) *mappedId = logicalId + eventIdOffset.load();
  return S_OK;
}

HRESULT HostSink::SinkMapBoardId2(int32_t logicalId, int32_t* mappedId) {
  if (mappedId != nullptr) *mappedId = logicalId + infoIdOffset.load();
  return S_OK;
}

// ---- Channel work ----

void ChannelWork::Post(uint64_t channel, std::function<void()> job) {
  // A channel's jobs queue in its lane, and the lane goes on ready_ only while it is not taken. So
  // one thread at a time runs a channel's jobs, in posting order. Posts made during Stop are
  // dropped.
  std::unique_lock<std::mutex> g(mu_);
  if (stopping_) return;
  Lane& lane = lanes_[channel];
  lane.jobs.push_back(std::move(job));
  if (lane.taken) return;
  lane.taken = true;
  ++taken_;
  ready_.push_back(&lane);
  Dispatch(g);
}

void ChannelWork::Dispatch(std::unique_lock<std::mutex>& g) {
  // Hands ready lanes to idle workers, one lane each. When lanes are still ready and no thread is
  // already starting, ended threads are joined and one new worker is started, which takes a lane
  // itself in Run. A burst of posts therefore starts one thread at a time, not one per post.
  while (!ready_.empty() && !idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->lane = ready_.front();
    ready_.pop_front();
    // Woken once the lock is free (a thread woken under it would only wait again, for the lock);
    // the reference keeps its wake-up alive should the thread end meanwhile.
    const std::shared_ptr<std::condition_variable> wake = w->wake;
    g.unlock();
    wake->notify_one();
    g.lock();
  }
  if (ready_.empty() || starting_ > 0) return;
  Reap(g);
  ++starting_;
  // Workers live in a list, so the pointer given to the thread stays valid as others come and go.
  // Each worker keeps its own iterator so Run can splice it into ended_.
  const auto self = workers_.emplace(workers_.end());
  self->self = self;
  Worker* w = &*self;
  self->thread = std::thread([this, w] { Run(w); });
}

void ChannelWork::Run(Worker* me) {
  std::unique_lock<std::mutex> g(mu_);
  // The new thread counts as started once it holds the lock, and Dispatch may then start another.
  --starting_;
  platform::win::Clock& clock = platform::win::CurrentClock();
  for (;;) {
    Lane* lane = nullptr;
    if (!ready_.empty()) {
      lane = ready_.front();
      ready_.pop_front();
    } else if (stopping_) {
      break;
    } else {
      // An idle worker waits up to kIdleMs for Dispatch to hand it a lane. On a timeout it takes
      // itself off idle_. It ends only when more than kKeepThreads workers exist; otherwise it
      // waits again.
      idle_.push_back(me);
      const uint64_t idleEnd = platform::win::DeadlineAfter(kIdleMs);
      clock.WaitUntil(*me->wake, g, idleEnd, [&] { return me->lane != nullptr || stopping_; });
      lane = me->lane;
      me->lane = nullptr;
      if (lane == nullptr) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), me));
        if (stopping_ || (clock.NowMs() >= idleEnd && workers_.size() > kKeepThreads)) break;
        continue;
      }
    }
    // The channel's jobs in turn; another thread takes the channel only once this one is done.
    while (!lane->jobs.empty()) {
      std::function<void()> job = std::move(lane->jobs.front());
      lane->jobs.pop_front();
      // The job may wait for its peer: the channels still ready go to other threads.
      Dispatch(g);
      g.unlock();
      job();
      // The job is destroyed outside the lock too, so whatever it captured is released without
      // holding mu_.
      job = nullptr;
      g.lock();
    }
    // The lane is freed for Post only once its queue is seen empty under the lock; the last lane
    // to finish wakes Drain.
    lane->taken = false;
    if (--taken_ == 0) done_.notify_all();
  }
  // The ending worker moves itself to ended_ for a later Reap or Stop to join, as a thread cannot
  // join itself.
  ended_.splice(ended_.end(), workers_, me->self);
  done_.notify_all();
}

void ChannelWork::Reap(std::unique_lock<std::mutex>& g) {
  // Joins with the lock released: each ended thread still has to release mu_ on its way out of
  // Run, so joining it under the lock would hang. The list is swapped out first, so no other
  // caller joins the same threads.
  if (ended_.empty()) return;
  std::list<Worker> ended;
  ended.swap(ended_);
  g.unlock();
  for (Worker& w : ended) w.thread.join();
  g.lock();
}

void ChannelWork::Drain() {
  std::unique_lock<std::mutex> g(mu_);
  // Returns once no lane is taken, meaning every job posted so far has run; posts made meanwhile
  // extend the wait.
  done_.wait(g, [&] { return taken_ == 0; });
}

void ChannelWork::Stop() {
  std::unique_lock<std::mutex> g(mu_);
  // Drops queued jobs, wakes idle workers and waits until every worker has ended, letting a
  // running job finish. Then it joins the workers and resets the lanes so the object can take work
  // again.
  stopping_ = true;
  for (auto& [channel, lane] : lanes_) lane.jobs.clear();
  for (Worker* w : idle_) w->wake->notify_one();
  done_.wait(g, [&] { return workers_.empty(); });
  Reap(g);
  ready_.clear();
  for (auto& [channel, lane] : lanes_) lane.taken = false;
  taken_ = 0;
  stopping_ = false;
}

size_t ChannelWork::Threads() {
  std::lock_guard<std::mutex> g(mu_);
  return workers_.size();
}

// ---- Policy ----

std::string DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& method, const std::string& uri, const std::string& nonce,
                           const std::string& nc, const std::string& cnonce, const std::string& qop) {
  // The digest computation over MD5: HA1 from user, realm and password, HA2 from method and URI.
  // The response hashes HA1, nonce and HA2, with nc, cnonce and qop in between when qop is not
  // empty.
  const std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
  const std::string ha2 = Md5Hex(method + ":" + uri);
  if (qop.empty()) return Md5Hex(ha1 + ":" + nonce + ":" + ha2);
  return Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

namespace {

// True when `addr` (dotted) is one of this machine's IPv4 addresses.
bool IsOwnAddress(const std::string& addr) {
  // An address that does not parse, or a failing getifaddrs, gives false. Otherwise each
  // interface's IPv4 address is compared in network order.
  in_addr want{};
  if (inet_pton(AF_INET, addr.c_str(), &want) != 1) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next)
    found = i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == want.s_addr;
  ::freeifaddrs(list);
  return found;
}

// The host and port (0 when none) of a "sip:" or "sips:" URI; false when it is none.
bool UriHostPort(const std::string& uri, std::string& host, uint16_t& port) {
  size_t at = uri.rfind("sip:", 0) == 0 ? 4 : uri.rfind("sips:", 0) == 0 ? 5 : std::string::npos;
  if (at == std::string::npos) return false;
  const size_t end = uri.find_first_of(";?>", at);
  std::string hostPort = uri.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (const size_t user = hostPort.rfind('@'); user != std::string::npos) hostPort.erase(0, user + 1);
  port = 0;
  if (const size_t colon = hostPort.find(':'); colon != std::string::npos) {
    int32_t v = 0;
    if (platform::win::ParseInt32(hostPort.substr(colon + 1), v) != platform::win::IntParse::kOk || v <= 0 ||
        v > 65535)
      return false;
    port = static_cast<uint16_t>(v);
    hostPort.resize(colon);
  }
  host = hostPort;
  return !host.empty();
}

}  // namespace

bool DefaultPolicy::Accepts(const uint8_t* record) const {
  // A registration that carried no credentials is refused outright.
  if (record[sprec::kRegHasCredentials] == 0) return false;
  const std::string ext = ReadText(record, sprec::kRegExtension, sprec::kRegExtensionSize);
  const std::string user = ReadText(record, sprec::kRegUser, sprec::kRegDigestTextSize);
  // An account registers its own extension only.
  if (ext.empty() || (user != ext && user != "ext" + ext)) return false;
  const std::string realm = ReadText(record, sprec::kRegRealm, sprec::kRegDigestTextSize);
  const std::string uri = ReadText(record, sprec::kRegUri, sprec::kRegDigestTextSize);
  // The realm must be the address the host binds, or any address of this machine when it binds
  // 0.0.0.0. The URI must name that same host, and a port in the URI must be one of the
  // registrar's ports.
  const bool anyAddress = registrar_.address == "0.0.0.0";
  if (anyAddress ? !IsOwnAddress(realm) : realm != registrar_.address) return false;
  std::string host;
  uint16_t port = 0;
  if (!UriHostPort(uri, host, port) || host != realm) return false;
  if (port != 0 && std::find(registrar_.ports.begin(), registrar_.ports.end(), port) == registrar_.ports.end())
    return false;
  // Any configured user named like the digest user or the extension may vouch for the
  // registration. The first whose password yields the response in the record accepts it.
  for (const User& u : users_) {
    if (u.name != user && u.name != ext) continue;
    const std::string expected =
        DigestResponse(user, realm, u.password, ReadText(record, sprec::kRegMethod, sprec::kRegMethodSize), uri,
                       ReadText(record, sprec::kRegNonce, sprec::kRegNonceSize));
    if (SameText(expected, ReadText(record, sprec::kRegResponse, sprec::kRegNonceSize))) return true;
  }
  return false;
}

void DefaultPolicy::OnEvent(const uint8_t* record, Actions& actions) {
  const int32_t cls = ReadWord(record, 32);
  const int32_t value = ReadWord(record, 36);
  const int32_t span = ReadWord(record, 8);
  const int32_t channel = ReadWord(record, 12);
  // A registration is acknowledged at once, on the worker's thread, with the verdict; an
  // unregistration is only printed.
  if (cls == SP_EVCLASS_BOARD && value == SP_BOARD_REGISTRATION) {
    if (ReadWord(record, sprec::kRegOperation) != 0) {
      actions.Print("unregistered " + ReadText(record, sprec::kUnregExtension, sprec::kUnregExtensionSize));
      return;
    }
    const std::string user = ReadText(record, sprec::kRegUser, sprec::kRegDigestTextSize);
    const bool accept = Accepts(record);
    actions.AckRegistration(ReadWord(record, sprec::kRegCallId), accept);
    actions.Print("registration of \"" + user + "\" " + (accept ? "accepted" : "refused"));
    return;
  }
  if (cls != SP_EVCLASS_TELE) return;
  // An offered call is answered; on-hook, release, rejection or ring-no-answer releases the
  // channel; other telephony values are ignored.
  switch (value) {
    case SP_TELE_CALLPRESENT:
      actions.Answer(span, channel);
      break;
    case SP_TELE_ONHOOK:
    case SP_TELE_RELEASE:
    case SP_TELE_REJECTED:
    case SP_TELE_RING_NO_ANSWER:
      actions.Release(span, channel);
      break;
    default:
      break;
  }
}

// ---- Host ----

PbxHost::PbxHost() {
  // Flushed by Print.
  output_ = [](const std::string& line) { std::fputs((line + "\n").c_str(), stdout); };
}

// Stop also suits a host never started: there is no worker to join and no channel to release.
PbxHost::~PbxHost() { Stop(); }

bool PbxHost::Load(const std::string& path, PFN_CreateSPObject* create, PFN_ReleaseSPObject* release,
                   std::string& error) {
  // Never closed: the provider's threads run until the process ends.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
    return false;
  }
  *create = reinterpret_cast<PFN_CreateSPObject>(::dlsym(lib, "CreateSPObject"));
  *release = reinterpret_cast<PFN_ReleaseSPObject>(::dlsym(lib, "ReleaseSPObject"));
  // Both entry points must be present; the library stays loaded even on this failure.
  if (*create == nullptr || *release == nullptr) {
    error = path + " does not export CreateSPObject and ReleaseSPObject";
    return false;
  }
  return true;
}

bool PbxHost::Start(const HostOptions& options, std::string& error) {
  // The allocator gives each thread that allocates an arena of its own, up to eight per core, and
  // keeps what each arena held when its threads were busiest: as more of the host's and the
  // provider's threads come to allocate side by side (a burst of answers waiting for their ACKs),
  // the process grows arena by arena although what it holds stays the same. Two arenas serve
  // this process's threads.
  static std::once_flag arenas;
  std::call_once(arenas, [] { mallopt(M_ARENA_MAX, kArenas); });
  if (!Load(options.library, &create_, &release_, error)) return false;
  // A host started again waits anew and leaves the records of its earlier run alone.
  events_.Rearm();
  // Read before OpenControl, so records sent while the control opens and the board is walked are
  // handled too.
  const size_t first = events_.Size();
  if (!OpenControl(options, error)) return false;
  // Span 2 holds the PSTN trunks (RegisterTrunks looks for them there), so its channel count from
  // Walk is compared with the accounts given.
  if (options.pstn.size() > static_cast<size_t>(spanChannels_[2]) && board_ != nullptr) {
    // A trunk per account: the board's total is set, and a new control is made with it.
    const uint32_t total = static_cast<uint32_t>(options.pstn.size());
    char line[160];
    std::snprintf(line, sizeof line, "PSTN trunks: the board has %d, %u account(s) given: the board gets %u",
                  spanChannels_[2], total, total);
    Print(line);
    const HRESULT hr = board_->SetDevSpecificData(kSpIdPstnTotal, sizeof total, const_cast<uint32_t*>(&total));
    CloseControl();
    // Either failure ends Start; error keeps OpenControl's message when it set one.
    if (hr != S_OK || !OpenControl(options, error)) {
      if (error.empty()) error = "the board did not take the PSTN trunk total";
      return false;
    }
  }
  pstn_ = options.pstn;
  {
    std::lock_guard<std::mutex> g(policyMu_);
    // A policy given through SetPolicy before Start is kept. Otherwise the default policy checks
    // registrations against the users and the bind address with both ports.
    if (policy_ == nullptr)
      policy_ = std::make_unique<DefaultPolicy>(options.users, Registrar{options.bindAddr, {options.port, options.port2}});
  }
  PushConfiguration(options);
  stop_.store(false);
  // The worker starts last, once the configuration is pushed, and handles records from first on.
  worker_ = std::thread([this, first] { Work(first); });
  return true;
}

bool PbxHost::OpenControl(const HostOptions& options, std::string& error) {
  // create_ is the library's factory. A control that reports no board did not start: its error
  // text is read before the object is released.
  sp_ = create_();
  if (sp_ == nullptr) {
    error = "CreateSPObject gave no control";
    return false;
  }
  int32_t boards = 0;
  sp_->GetBoardCount(&boards);
  if (boards < 1) {
    char16_t text[256] = {};
    sp_->GetErrorString(256, text);
    error = "the provider did not start: " + platform::win::Utf16ToUtf8(text);
    release_();
    sp_ = nullptr;
    return false;
  }
  sp_->SetTimeZoneOffset(MachineTimeZoneBias());
  // Once advised, events reach sink_, and cookie_ is kept for UnAdvise in CloseControl. Failures
  // from here on leave sp_ set for CloseControl to release.
  if (sp_->GetEventSource(&notify_) != S_OK || notify_ == nullptr) {
    error = "the control has no event source";
    return false;
  }
  const HRESULT hr = notify_->Advise(0, &sink_, &cookie_);
  if (hr != S_OK) {
    error = "Advise failed";
    return false;
  }
  Walk(options.logicalId);
  return true;
}

void PbxHost::CloseControl() {
  // Unadvises, releases the control and forgets the board, span and channel pointers. The channel
  // counts return to 0, so RegisterTrunks and PushConfiguration see none.
  if (notify_ != nullptr && cookie_ != 0) notify_->UnAdvise(cookie_);
  cookie_ = 0;
  if (sp_ != nullptr && release_ != nullptr) release_();
  sp_ = nullptr;
  notify_ = nullptr;
  board_ = nullptr;
  spans_.clear();
  channels_.clear();
  std::fill(std::begin(spanChannels_), std::end(spanChannels_), 0);
}

void PbxHost::RegisterTrunks() {
  // Reports each trunk that has an account, up to span 2's channel count. S_OK with status 2
  // counts as registered, anything else as not; the status word is printed either way.
  for (size_t i = 0; i < pstn_.size() && i < static_cast<size_t>(spanChannels_[2]); ++i) {
    IVexaSPChannel* trunk = Channel(2, static_cast<int32_t>(i));
    if (trunk == nullptr) continue;
    int32_t status = 5;  // asks for a fresh registration
    const HRESULT hr = trunk->GetStatus(&status);
    in_addr server{};
    server.s_addr = pstn_[i].server;
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &server, dotted, sizeof dotted);
    char line[256];
    std::snprintf(line, sizeof line, "PSTN trunk %zu (%s at %s): %s (status %d)", i, pstn_[i].user.c_str(), dotted,
                  hr == S_OK && status == 2 ? "registered" : "not registered", status);
    Print(line);
  }
}

void PbxHost::Walk(int32_t logicalId) {
  int32_t boards = 0;
  sp_->GetBoardCount(&boards);
  char line[256];
  std::snprintf(line, sizeof line, "control: %d board(s)", boards);
  Print(line);
  // Only board 0 is opened; without it the host runs with no spans, channels or configuration.
  if (boards < 1 || sp_->OpenBoard(0, &board_) != S_OK || board_ == nullptr) return;
  board_->SetLogicalId(logicalId);
  std::vector<uint8_t> info(kSpBoardInfoSize);
  const HRESULT infoResult = board_->GetInfo(info.data());
  char16_t name[kBoardNameChars] = {};
  board_->GetBoardName(name, kBoardNameChars);
  int32_t spanCount = 0;
  board_->GetSpanCount(&spanCount);
  std::snprintf(line, sizeof line, "board 0: logical id %d, name \"%s\", information 0x%08x, %d span(s)", logicalId,
                platform::win::Utf16ToUtf8(name).c_str(), static_cast<unsigned>(infoResult), spanCount);
  Print(line);
  Print(DescribeBoardInfo(info.data()));
  for (int32_t s = 0; s < spanCount; ++s) {
    IVexaSPSpan* span = nullptr;
    if (board_->OpenSpan(static_cast<uint32_t>(s), &span) != S_OK || span == nullptr) continue;
    spans_.push_back(span);
    std::vector<uint8_t> spanInfo(kSpSpanInfoSize);
    span->GetInfo(spanInfo.data());
    Print(DescribeSpanInfo(spanInfo.data()));
    int32_t channels = 0;
    span->GetChannelCount(&channels);
    // Only the first three spans' counts are kept: span 0 sizes the extension-channel table and
    // span 2 the PSTN trunk table.
    if (s < 3) spanChannels_[s] = channels;
    for (int32_t c = 0; c < channels; ++c) {
      IVexaSPChannel* channel = nullptr;
      if (span->OpenChannel(static_cast<uint32_t>(c), &channel) != S_OK || channel == nullptr) continue;
      std::vector<uint8_t> channelInfo(kSpChannelInfoSize);
      channel->GetInfo(channelInfo.data());
      int32_t config[4] = {};
      channel->GetConfig(config);
      IVexaSPResource* resource = nullptr;
      int32_t resourceId = -1;
      if (channel->GetAssociatedResource(&resource) == S_OK && resource != nullptr) resource->GetChannelId(&resourceId);
      Print("  (" + std::to_string(s) + "," + std::to_string(c) + ") " +
            DescribeChannelInfo(channelInfo.data(), config, resourceId));
      // Every channel opened is kept by (span, channel) for Channel, Answer, Release and Stop.
      channels_[{s, c}] = channel;
    }
  }
  board_->Init();
  board_->InService();
  for (IVexaSPSpan* span : spans_) {
    span->Init();
    span->InService();
  }
}

void PbxHost::PushConfiguration(const HostOptions& options) {
  // Pushes four tables to the board as device-specific data and prints each result. The table
  // sizes come from Walk, so it must have run.
  if (board_ == nullptr) return;
  std::vector<uint8_t> restrict = MakeIpRestrictionBlob();
  std::vector<uint8_t> ext = MakeExtChanBlob(spanChannels_[0], options.phones);
  std::vector<uint8_t> pstn = MakePstnTrkBlob(spanChannels_[2], options.pstn);
  std::vector<uint8_t> ranges = MakeIpRangeBlob();
  const HRESULT r1 = board_->SetDevSpecificData(kSpIdIpRestrict, static_cast<uint32_t>(restrict.size()), restrict.data());
  const HRESULT r2 = board_->SetDevSpecificData(kSpIdExtChan, static_cast<uint32_t>(ext.size()), ext.data());
  const HRESULT r3 = board_->SetDevSpecificData(kSpIdPstnTrk, static_cast<uint32_t>(pstn.size()), pstn.data());
  const HRESULT r4 = board_->SetDevSpecificData(kSpIdSetIpRangeCfg, static_cast<uint32_t>(ranges.size()), ranges.data());
  // Sets the user-agent setting's reread word, so the board reads that setting again.
  ApplyUserAgentSetting();
  // The passwords are not kept here any longer than the push.
  std::fill(pstn.begin(), pstn.end(), 0);
  char line[200];
  std::snprintf(line, sizeof line,
                "configuration: IP restriction table 0x%08x, extension-channel table 0x%08x, PSTN trunk table "
                "0x%08x, address ranges 0x%08x",
                static_cast<unsigned>(r1), static_cast<unsigned>(r2), static_cast<unsigned>(r3),
                static_cast<unsigned>(r4));
  Print(line);
}

void PbxHost::Work(size_t first) {
  size_t next = first;
  while (!stop_.load()) {
    // A wait that ends without the record flushes any lines held back and checks stop_ again, at
    // least every kWorkerWaitMs.
    if (!events_.WaitFor(next, kWorkerWaitMs)) {
      if (t_holdFlush) std::fflush(stdout);
      t_holdFlush = false;
      continue;
    }
    ReceivedEvent e;
    // A record already trimmed is skipped, and next still moves past it.
    if (!events_.Take(next++, e)) continue;
    // The lines of records that come one after another are flushed together, with the last.
    t_holdFlush = events_.Size() > next;
    Print(DescribeEvent(e.bytes.data()));
    // The policy runs under policyMu_, so SetPolicy waits for the record in hand and never swaps a
    // policy mid-call.
    std::lock_guard<std::mutex> g(policyMu_);
    if (policy_ != nullptr) policy_->OnEvent(e.bytes.data(), *this);
  }
  t_holdFlush = false;
  std::fflush(stdout);
  // Lets the store trim every record this worker took.
  events_.Handled(next);
}

void PbxHost::Stop() {
  // The worker stops first, so no policy posts new answers or releases while the busy calls are
  // being released; Wake makes its wait return at once.
  if (worker_.joinable()) {
    stop_.store(true);
    events_.Wake();
    worker_.join();
  }
  // Drops answers and releases still queued and waits for any job already running.
  work_.Stop();
  // As the server does when it stops: the calls are ended, not dropped, before the control goes.
  // A release waits up to 5 s for a peer that may be gone: the channels are released side by
  // side, so that stopping takes one such wait, not one per busy channel.
  for (const auto& [where, channel] : channels_) {
    int32_t status = 0;
    // Only channels reporting status 3 get a release job. Each runs on its own channel's lane, so
    // ChannelWork runs them on separate threads side by side.
    if (channel->GetStatus(&status) != S_OK || status != 3) continue;
    IVexaSPChannel* busy = channel;
    work_.Post(ChannelKey(where.first, where.second), [busy] { busy->ReleaseCall(0); });
  }
  // Drain waits for every release; the second Stop then ends the worker threads before
  // CloseControl releases the control they used.
  work_.Drain();
  work_.Stop();
  CloseControl();
  pstn_.clear();
}

void PbxHost::SetPolicy(std::unique_ptr<Policy> policy) {
  std::lock_guard<std::mutex> g(policyMu_);
  policy_ = std::move(policy);
}

void PbxHost::SetOutput(std::function<void(const std::string&)> output) {
  // The constructor's default output writes to stdout, and Print flushes stdout whatever output is
  // set.
  std::lock_guard<std::mutex> g(outputMu_);
  output_ = std::move(output);
}

void PbxHost::Print(const std::string& line) {
  // outputMu_ keeps lines from different threads whole. The flush is skipped while the worker
  // holds lines back during a run of records.
  std::lock_guard<std::mutex> g(outputMu_);
  if (output_) output_(line);
  if (!t_holdFlush) std::fflush(stdout);
}

IVexaSPChannel* PbxHost::Channel(int32_t span, int32_t channel) {
  // A missing channel is printed and gives nullptr, which every caller here checks.
  const auto it = channels_.find({span, channel});
  if (it != channels_.end()) return it->second;
  Print("no channel (" + std::to_string(span) + "," + std::to_string(channel) + ")");
  return nullptr;
}

void PbxHost::ApplyUserAgentSetting() {
  if (board_ == nullptr) return;
  uint32_t reread = 1;
  board_->SetDevSpecificData(kSpIdUserAgentFilter, sizeof reread, &reread);
}

void PbxHost::AckRegistration(int32_t callId, bool accept) {
  if (board_ == nullptr) return;
  // The acknowledgement is four words: 1 or 0 for the verdict first, the registration's call id
  // last, and the middle two zero.
  int32_t ack[4] = {accept ? 1 : 0, 0, 0, callId};
  board_->SetDevSpecificData(kSipRegAckId, sizeof ack, ack);
}

void PbxHost::Answer(int32_t span, int32_t channel) {
  IVexaSPChannel* c = Channel(span, channel);
  if (c == nullptr) return;
  // The answer runs on the channel's lane, after any job still queued for that channel; a failure
  // is printed, not retried.
  work_.Post(ChannelKey(span, channel), [this, c, span, channel] {
    const HRESULT hr = c->AnswerCall(nullptr);
    if (hr == S_OK) return;
    char line[120];
    std::snprintf(line, sizeof line, "answer of (%d,%d) failed (0x%08x)", span, channel, static_cast<unsigned>(hr));
    Print(line);
  });
}

void PbxHost::Release(int32_t span, int32_t channel) {
  IVexaSPChannel* c = Channel(span, channel);
  if (c == nullptr) return;
  // Queued behind any answer of the same channel, so a call offered and ended quickly is answered
  // before it is released.
  work_.Post(ChannelKey(span, channel), [c] { c->ReleaseCall(0); });
}

}  // namespace pbxhost
