// The configuration commands of the session: system settings (with the system information and
// the multicast addresses, which no configuration object receives) and the settings of one
// extension, read and written as configuration blocks {int32 4, int32 length, record}.
#include <cstring>
#include <map>
#include <mutex>

#include "access.h"
#include "config/config_kinds.h"
#include "link_codes.h"
#include "link_status.h"
#include "session/command_replies.h"
#include "session/session.h"
#include "session/session_params.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr int32_t kAdministratorLogon = 4;  // A_LOGON_TYPE_ADMIN
constexpr int32_t kNoPrivilege = 3056;      // RESP_RC_NO_PRIVILEGE
// Every configuration block starts with two int32 words, {4, record length}, so the record begins
// at byte 8. A block's size must be at least 8 plus the minimum record size for its kind.
constexpr int32_t kBlockHead = 8;

// Registry of the per-kind functions, keyed by kind number, with one mutex guarding all four maps.
// System and extension readers sit in separate maps because the same number names different kinds
// in each.
struct Kinds {
  std::mutex mu;
  std::map<int32_t, ConfigParser> sysParsers, extParsers;
  std::map<int32_t, ConfigSerialiser> serialisers;
  std::map<int32_t, ConfigMaker> makers;
};
// The registry is a function-local static, so it is built on its first use, whichever Set or Find
// call comes first.
Kinds& TheKinds() {
  static Kinds k;
  return k;
}
// A non-empty function replaces the entry for the kind. An empty one erases it, so Find then
// yields an empty function and the command falls back to its built-in handling.
template <class F>
void Install(std::map<int32_t, F>& map, int32_t type, F f) {
  std::lock_guard<std::mutex> g(TheKinds().mu);
  if (f) {
    map[type] = std::move(f);
  } else {
    map.erase(type);
  }
}
// Returns a copy of the entry, taken under the lock, so the caller can invoke it after the lock is
// released even if another thread installs a replacement meanwhile. An absent kind yields a
// default-constructed, empty function.
template <class F>
F Find(std::map<int32_t, F>& map, int32_t type) {
  std::lock_guard<std::mutex> g(TheKinds().mu);
  auto it = map.find(type);
  return it == map.end() ? F() : it->second;
}

// The smallest record of a kind that has no reader of its own yet (0: any).
int32_t SysMinimum(int32_t type) {
  // Example: kind 4 needs a block of at least 8 + 1144 = 1152 bytes. Kinds not listed here (such
  // as 2) return 0, so only the 8-byte head is required.
  switch (type) {
    case 0: return 80;
    case 1: return 17;
    case 3: return 81;
    case 4: return 1144;
    case 5: return 8;
    case 6: return 92;
    case 7: return 132;
    case 10: return 297;
    case 11: return 12704;
    default: return 0;
  }
}
// Uses the same scheme as SysMinimum. Example: kind 6 needs at least 8 + 2052 = 2060 bytes, and
// kinds not listed (0, 8) need only the head.
int32_t ExtMinimum(int32_t type) {
  switch (type) {
    case 1: case 2: return 31;
    case 3: return 4;
    case 4: return 107;
    case 5: return 1144;
    case 6: return 2052;
    case 7: return 179;
    case 9: return 21;
    case 10: return 133;
    case 11: return 2048;
    case 14: return 264;
    default: return 0;
  }
}
// Kinds whose block is taken whatever its parameter type.
bool AnyBlockType(int32_t extType) { return extType == 9 || extType == 10 || extType == 11 || extType == 14; }

// The AA-menu names: a generation-0 server has none; a generation-0x2000 server answers once;
// the others answer {int32 count, int32 last flag, entries} until the last flag is 1.
int ParseAAMenu(CASession& session, CLinkParamList& params, int32_t* done) {
  // The generation is 0 when the server version is unknown. That path returns 0 without touching
  // *done, which the caller set to 1, so the request ends as a success with nothing read.
  const int32_t generation = session.ServerVersion() ? session.ServerVersion()->generation : 0;
  if (generation == 0) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Not support version");
    return 0;
  }
  Param block;
  // A generation-0x2000 answer needs only the block head. Other generations need 8 record bytes
  // for the count and the last flag.
  if (!ReadConfigBlock(params, generation == kGeneration2000 ? 0 : 8, false, kSysConfigFailLine, &block)) return 1;
  // The single answer leaves *done at the caller's 1, which ends the fetch loop.
  if (generation == kGeneration2000) return 0;
  int32_t last = 0;
  if (!CheckAAMenuBlock(block, &last)) {
    VXTRACE(TRACE_FAIL, kComTraceModule, kSysConfigFailLine, LINK_ERR_BAD_BODY);
    return 1;
  }
  *done = last == 1 ? 1 : 0;
  return 0;
}

}  // namespace

// Reads the next parameter. It is accepted only if the read succeeded, its type is 5 (unless
// anyType is set), and its size reaches 8 + minimum. Example: minimum 17 and a 24-byte block gives
// 24 < 25, so it is rejected. A wrong type or size is traced with status LINK_OK.
bool ReadConfigBlock(CLinkParamList& params, int32_t minimum, bool anyType, const char* line, Param* block) {
  const int status = NextParam(params, block);
  if (status != LINK_OK || (!anyType && block->type != 5) || block->size < kBlockHead + minimum) {
    VXTRACE(TRACE_FAIL, kComTraceModule, line, status);
    return false;
  }
  return true;
}

// One request goes out per returned mask. Kind 4 sends three separate requests (16, 32, then 64),
// each with its own responses. An unknown kind returns an empty list, and Cmd_GET_SYSCONFIG then
// returns E_FAIL.
std::vector<int32_t> SysConfigMasks(int32_t type) {
  switch (type) {
    case 0: return {1};
    case 1: return {2};
    case 2: return {4};
    case 3: return {8};
    case 4: return {16, 32, 64};
    case 5: return {128};
    case 6: return {512};
    case 7: return {1024};
    case 10: return {2048};
    case 11: return {8192};
    case kSysInfoType: return {256};
    case kVoiceMailServerType: return {0x4000};
    default: return {};
  }
}

// A return of 0 means the kind is not supported. The bits do not follow kind order: 10 maps to
// 4096, 11 to 1024, and activity to 2048.
int32_t ExtConfigMask(int32_t type) {
  switch (type) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 8;
    case 4: return 16;
    case 5: return 32;
    case 6: return 64;
    case 7: return 128;
    case 8: return 256;
    case 9: return 512;
    case 10: return 4096;
    case 11: return 1024;
    case 14: return 0x8000;
    case kExtConfigActivity: return 2048;
    default: return 0;
  }
}

// Passing an empty function to any setter removes that kind's entry.
void SetSysConfigParser(int32_t type, ConfigParser parser) { Install(TheKinds().sysParsers, type, std::move(parser)); }
void SetExtConfigParser(int32_t type, ConfigParser parser) { Install(TheKinds().extParsers, type, std::move(parser)); }
void SetExtConfigSerialiser(int32_t type, ConfigSerialiser s) { Install(TheKinds().serialisers, type, std::move(s)); }
void SetExtConfigMaker(int32_t type, ConfigMaker maker) { Install(TheKinds().makers, type, std::move(maker)); }
ConfigParser SysConfigParser(int32_t type) { return Find(TheKinds().sysParsers, type); }
ConfigParser ExtConfigParser(int32_t type) { return Find(TheKinds().extParsers, type); }
ConfigSerialiser ExtConfigSerialiser(int32_t type) { return Find(TheKinds().serialisers, type); }
ConfigMaker ExtConfigMaker(int32_t type) { return Find(TheKinds().makers, type); }

// Builds {4, size, record} and adds it as parameter 1, after the mask as parameter 0. Example: a
// 4-byte record gives a 12-byte block. A null record leaves the record bytes zero. If adding the
// mask fails, the block is not added and that status is returned.
int AddConfigBlock(CLinkParamList& params, int32_t mask, const void* record, int32_t size) {
  if (size < 0 || size > CLinkParamList::kCapacity - 64) return LINK_ERR_PARAM_FULL;
  std::vector<uint8_t> block(static_cast<size_t>(kBlockHead + size), 0);
  const int32_t head[2] = {4, size};
  std::memcpy(block.data(), head, sizeof head);
  if (size > 0 && record != nullptr) std::memcpy(block.data() + kBlockHead, record, static_cast<size_t>(size));
  const int status = params.AddInt(0, mask);
  return status != LINK_OK ? status : params.AddBlock(1, static_cast<int32_t>(block.size()), block.data());
}

// ---------------------------------------------------------------------------------------------
// The steps of a series

int32_t CASession::Generation() const { return serverVersion_ ? serverVersion_->generation : 0; }

// *link is set before sending so that every later fetch in the series reads from the link the
// request left on, even if Link() changes meanwhile. A missing link or inner link counts as
// LINK_ERR_NO_SOCKET and is reported as a send failure.
HRESULT CASession::SeriesSend(const Command& c, int32_t seq, CLinkParamList& params,
                              std::shared_ptr<SessionLink>* link) {
  *link = Link();
  const int status = *link && (*link)->link ? (*link)->link->Send(seq, c.location, c.code, &params) : LINK_ERR_NO_SOCKET;
  if (status != LINK_OK) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s failed to send command, nRet = %d", c.sendName ? c.sendName : c.name,
            status);
    return Report(118, kSendFailed);
  }
  return S_OK;
}

// When wait is false, the response is read without waiting on the semaphore. When c.longWait is
// set, 5 is added to the wait. params is cleared before the read and rewound after it, so
// NextParam starts at the response's first parameter.
HRESULT CASession::SeriesFetch(const Command& c, int32_t seq, SessionLink& l, CLinkParamList& params, int32_t* location,
                               int32_t* result, bool wait) {
  if (wait && l.link->ResponseSemaphore().Wait(timing_.responseWaitMs + (c.longWait ? 5 : 0)) != WAIT_OBJECT_0) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() wait response timeout", c.name);
    return Report(120, kNoResponse);
  }
  params.Clear();
  const int status = l.link->GetResponse(seq, c.code, location, result, &params, c.pollMs);
  if (status != LINK_OK) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response failed. nRet = %d", c.name, status);
    return Report(121, kBadResponse);
  }
  params.Rewind();
  return S_OK;
}

// Only result 0 passes. Any other code is traced under resultName, or the command name, and mapped
// through ResultHResult.
HRESULT CASession::SeriesResult(const Command& c, int32_t result) {
  if (result == 0) return S_OK;
  VXTRACE(TRACE_FAIL, kComTraceModule, "CASession::%s() get response %s", c.resultName ? c.resultName : c.name,
          GetRespCodeName(result));
  return ReportResult(result, ResultHResult(result));
}

// ---------------------------------------------------------------------------------------------
// System settings

HRESULT CASession::Cmd_GET_SYSCONFIG(int32_t type, IDispatch** out) {
  // out may be null only for the system-information and voice-mail-server kinds. Their built-in
  // handling stores nothing into an object.
  if (out == nullptr && type != kSysInfoType && type != kVoiceMailServerType) return E_POINTER;
  const std::vector<int32_t> masks = SysConfigMasks(type);
  if (masks.empty()) return E_FAIL;
  // The reader is looked up once, so every round and every mask of this call uses the same one
  // even if it is replaced meanwhile.
  const ConfigParser installed = SysConfigParser(type);
  Command c{"Cmd_GET_SYSCONFIG", 1027, ownPad_.load()};
  c.sendName = "Cmd_GET_SYSCONFIG()";
  // Runs the kind's reader over one response positioned after the echoed mask.
  auto parse = [&](CLinkParamList& params, int32_t* done) -> int {
    // An installed reader takes precedence over the built-in handling for every kind, including
    // system information.
    if (installed) return installed(*this, params, out, done);
    if (type == kSysInfoType) {
      Param block;
      if (!ReadConfigBlock(params, 8, false, kSysConfigFailLine, &block)) return 1;
      // In the system-information record, the first word goes to the access object as the system
      // id. Bit 0 of the second word sets rtmSingleResponse_: for example, a second word of 3
      // stores 1, and 2 stores 0.
      if (accessPtr_) accessPtr_->SetSystemId(block.IntAt(kBlockHead));
      rtmSingleResponse_.store((block.IntAt(kBlockHead + 4) & 1) != 0 ? 1 : 0);
      return 0;
    }
    if (type == kVoiceMailServerType) return 0;  // the voice-mail server's reader decides
    if (type == kSysConfigAAMenu) return ParseAAMenu(*this, params, done);
    Param block;
    // Any other kind without a reader only has its block size checked. Its content is not kept.
    return ReadConfigBlock(params, SysMinimum(type), false, kSysConfigFailLine, &block) ? 0 : 1;
  };
  try {
    // done is shared by every mask and is not reset between them. Each mask's loop repeats only
    // while a reader sets it to 0.
    int32_t done = 1;
    for (const int32_t mask : masks) {
      CLinkParamList params;
      params.AddInt(0, mask);
      const int32_t seq = NextSequenceId();
      // The session mutex is held from the send through every response of this mask. It is
      // released before the next mask's request.
      MutexHold hold(mutex_.get());
      std::shared_ptr<SessionLink> l;
      HRESULT hr = SeriesSend(c, seq, params, &l);
      if (FAILED(hr)) return hr;
      do {
        int32_t location = 0, result = 0;
        // Every response of a series, not just the first, must echo the mask before its record.
        hr = SeriesFetch(c, seq, *l, params, &location, &result);
        if (SUCCEEDED(hr)) hr = SeriesResult(c, result);
        if (FAILED(hr)) return hr;
        Param echo;
        const int status = NextParam(params, &echo);
        const bool echoed = status == LINK_OK && echo.IsInt() && echo.Int() == mask;
        if (!echoed) VXTRACE(TRACE_FAIL, kComTraceModule, kSysConfigFailLine, status);
        if (!echoed || parse(params, &done) != 0) {
          // The object of the earlier rounds goes with the failed one.
          if (out != nullptr && *out != nullptr) {
            (*out)->Release();
            *out = nullptr;
          }
          return Report(121, kBadResponse);
        }
      } while (done == 0);
    }
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_GET_SYSCONFIG()");
    return E_FAIL;
  }
}

// Makes a single request. It copies kMulticastRecordSize record bytes, taken after the block head,
// into the caller's buffer.
HRESULT CASession::GetSysMultiCastAddress(uint8_t* record) {
  if (record == nullptr) return E_POINTER;
  CLinkParamList params;
  params.AddInt(0, kMulticastMask);
  Command c{"Cmd_GET_SYSCONFIG", 1027, ownPad_.load()};
  c.sendName = "Cmd_GET_SYSCONFIG()";
  try {
    return RoundTrip(c, params, [&](int32_t, int32_t) -> HRESULT {
      Param p;
      int status = NextParam(params, &p);
      if (status != LINK_OK || !p.IsInt() || p.Int() != kMulticastMask) {
        VXTRACE(TRACE_FAIL, kComTraceModule, kSysConfigFailLine, status);
        return Report(121, kBadResponse);
      }
      status = NextParam(params, &p);
      if (status != LINK_OK || p.type != 5 || p.size < kBlockHead + kMulticastRecordSize) {
        VXTRACE(TRACE_FAIL, kComTraceModule, kSysConfigFailLine, status);
        return static_cast<HRESULT>(0xFFFFFFFFu);
      }
      std::memcpy(record, p.data + kBlockHead, kMulticastRecordSize);
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Get muliticast address information successfully");
      // The bytes are copied before this check, so an E_FAIL return for a zero first word still
      // leaves the buffer filled.
      return p.IntAt(kBlockHead) == 0 ? E_FAIL : S_OK;
    });
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::GetSysMultiCastAddress()");
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------------
// Extension settings

HRESULT CASession::Cmd_GET_EXTCONFIG(int32_t type, IDispatch** out, int32_t location) {
  if (out == nullptr) return E_POINTER;
  // The personal and outbound-workgroup kinds are refused on generation-0x2000 servers.
  if ((type == kExtConfigPersonal || type == kExtConfigOutboundWG) && Generation() == kGeneration2000) return E_NOTIMPL;
  // The password kind sends no request. Its installed maker builds the object locally, and without
  // a maker the call returns E_NOTIMPL.
  if (type == kExtConfigPassword) {
    const ConfigMaker maker = ExtConfigMaker(type);
    if (!maker) return E_NOTIMPL;
    const HRESULT hr = maker(*this, out);
    if (SUCCEEDED(hr)) VXTRACE(TRACE_GENERAL, kComTraceModule, "Get pswd object successful");
    return hr;
  }
  const int32_t mask = ExtConfigMask(type);
  // The activity kind has a mask only for writing, so reading it is refused.
  if (mask == 0 || type == kExtConfigActivity) return E_FAIL;
  const ConfigParser installed = ExtConfigParser(type);
  try {
    CLinkParamList params;
    params.AddInt(0, mask);
    // A caller-ID request carries an extra parameter 1 set to 1.
    if (type == kExtConfigCallerId) params.AddInt(1, 1);
    // The personal kind is always addressed to location 0. Other kinds go to the given location,
    // or to the session's own pad when location is 0.
    Command c{"Cmd_GET_EXTCONFIG", 1022, type == kExtConfigPersonal ? 0 : (location != 0 ? location : ownPad_.load())};
    const int32_t seq = NextSequenceId();
    MutexHold hold(mutex_.get());
    std::shared_ptr<SessionLink> l;
    HRESULT hr = SeriesSend(c, seq, params, &l);
    if (FAILED(hr)) return hr;
    // A non-personal kind returns after its first good response. The personal kind keeps fetching
    // until the result is kListEnd.
    for (;;) {
      int32_t at = 0, result = 0;
      hr = SeriesFetch(c, seq, *l, params, &at, &result);
      if (FAILED(hr)) return hr;
      // Tested before SeriesResult, which would fail any non-zero result. If a reader already
      // built the object it is kept. Otherwise the maker builds one, and a missing maker is
      // reported as E_OUTOFMEMORY.
      if (type == kExtConfigPersonal && result == kListEnd) {
        if (*out != nullptr) return S_OK;
        const ConfigMaker maker = ExtConfigMaker(type);
        hr = maker ? maker(*this, out) : E_OUTOFMEMORY;
        if (hr == E_OUTOFMEMORY)
          VXTRACE(TRACE_FAIL, kComTraceModule,
                  "Create IAExtPersonal Failed in CASession::Parse_GET_EXTCONFIG_PERSONAL()");
        return hr;
      }
      hr = SeriesResult(c, result);
      if (FAILED(hr)) return hr;
      Param echo;
      const int status = NextParam(params, &echo);
      if (status != LINK_OK || !echo.IsInt() || echo.Int() != mask) {
        VXTRACE(TRACE_FAIL, kComTraceModule, kExtConfigFailLine, status);
        return Report(121, kBadResponse);
      }
      // done is handed to an installed reader, but the loop here never consults it.
      int32_t done = 1;
      int parsed = 0;
      if (installed) {
        parsed = installed(*this, params, out, &done);
      } else if (type == 4 && Generation() == 0) {
        VXTRACE(TRACE_FAIL, kComTraceModule, "Don't support version");
        parsed = 1;
      } else {
        Param block;
        // For the kinds AnyBlockType names, the block is accepted whatever its parameter type.
        parsed = ReadConfigBlock(params, ExtMinimum(type), AnyBlockType(type), kExtConfigFailLine, &block) ? 0 : 1;
      }
      if (parsed != 0) return Report(121, kBadResponse);
      if (type != kExtConfigPersonal) return S_OK;
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_GET_EXTCONFIG()");
    return E_FAIL;
  }
}

HRESULT CASession::Cmd_SET_EXTCONFIG(int32_t type, IDispatch* object, int32_t location, int32_t activity) {
  // Writing to another pad (a non-zero location) requires an administrator logon. Otherwise the
  // call returns the HRESULT for the no-privilege code.
  if (location != 0 && logonType_.load() != kAdministratorLogon) return ResultHResult(kNoPrivilege);
  // The activity kind carries its value in activity, so object may be null for it alone.
  if (object == nullptr && type != kExtConfigActivity) return E_POINTER;
  if ((type == kExtConfigPersonal || type == kExtConfigOutboundWG) && Generation() == kGeneration2000) return E_NOTIMPL;
  if (type == kExtConfigPersonal) return E_NOTIMPL;
  const int32_t mask = ExtConfigMask(type);
  // Kind 11 can be read but not written.
  if (mask == 0 || type == 11) return E_FAIL;
  try {
    CLinkParamList params;
    if (type == kExtConfigActivity) {
      // The 4-byte activity value is sent as a 12-byte block under mask 2048.
      const int status = AddConfigBlock(params, mask, &activity, 4);
      if (status != LINK_OK) {
        VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Cannot malloc buffer in CASession::Prep_SET_EXTCONFIG_ACTIVITY()");
        return E_FAIL;
      }
    } else {
      const ConfigSerialiser serialiser = ExtConfigSerialiser(type);
      if (!serialiser) return E_NOTIMPL;
      const HRESULT hr = serialiser(*this, params, object);
      // Any serialiser result other than exactly S_OK, including success codes, is returned
      // without sending.
      if (hr != S_OK) return hr;
    }
    Command c{"Cmd_SET_EXTCONFIG", 1023, location != 0 ? location : ownPad_.load()};
    c.shortcut = true;
    return RoundTrip(c, params, [&](int32_t, int32_t) {
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Cmd_SET_EXTCONFIG successful");
      return S_OK;
    });
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CASession::Cmd_SET_EXTCONFIG()");
    return E_FAIL;
  }
}

}  // namespace vexacom
