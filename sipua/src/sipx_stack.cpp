// The user-agent library on the project's SIP stack and the softphone media.
//
// One instance owns a call manager (its UDP port and bind address), two task threads and the
// records of its lines and calls. The "events" thread takes every line event of the stack's
// calls, keeps the records and media in step and calls the listeners, one event after the other
// and with no lock held. The "jobs" thread runs what waits on the network (DTMF INFO requests)
// and the registration refreshes at their time.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ASipCall.h"
#include "NetUtil.h"
#include "SipCallManager.h"
#include "SipProfile.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "VoIPCall.h"
#include "audio_channel.h"
#include "codec.h"
#include "platform/audio/backend.h"
#include "platform/win/clock.h"
#include "platform/win/int_text.h"
#include "sipua/sipx.h"
#include "sipx_text.h"

namespace sipua {

namespace {

constexpr int32_t kDefaultExpiry = 3600;
constexpr uint16_t kDtmfDurationMs = 250;
constexpr uint32_t kLocalToneMs = 100;  // the local sound of a DTMF tone
// Resending of requests over UDP: the first wait (a setting, VX_SIPX_T1_MS) and the longest.
constexpr uint32_t kT1Ms = 500;
constexpr uint32_t kT2Ms = 4000;
// Line event code of the stack's calls for the answer to a REFER (the stack has none).
constexpr int32_t kEvReferResult = 9001;

uint32_t T1Ms() {
  const char* text = std::getenv("VX_SIPX_T1_MS");
  if (text == nullptr) return kT1Ms;
  return static_cast<uint32_t>(std::max(1, platform::win::ParseInt32Saturating(text, static_cast<int32_t>(kT1Ms))));
}

std::atomic<uint32_t> g_nextHandle{1};
uint32_t NewHandle() {
  uint32_t h;
  do {
    h = g_nextHandle.fetch_add(1);
  } while (h == 0);
  return h;
}

struct CodecInfo {
  int16_t sdpId;
  int32_t mediaType;
  const CodecDescriptor* media;
  // Milliseconds of speech in each RTP packet the media sends with the codec.
  int32_t PacketMs() const { return media->samplesPerFrame * media->framesPerBlock / 8; }
};
CodecInfo InfoOf(Codec c) {
  switch (c) {
    case Codec::kG729A: return {kSipCodecG729, 11, &kCodecG729A};
    case Codec::kG711A: return {kSipCodecPcma, 5, &kCodecG711a};
    case Codec::kG711U: return {kSipCodecPcmu, 4, &kCodecG711u};
  }
  return {kSipCodecPcmu, 4, &kCodecG711u};
}
const std::vector<Codec> kDefaultCodecs = {Codec::kG729A, Codec::kG711A, Codec::kG711U};

// Tasks run in order on one thread; a task may be due later (project clock).
class TaskThread {
 public:
  using Task = std::function<void()>;
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Post(Task task, uint64_t dueMs = 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      auto it = std::upper_bound(tasks_.begin(), tasks_.end(), dueMs,
                                 [](uint64_t due, const Item& item) { return due < item.due; });
      tasks_.insert(it, Item{dueMs, std::move(task)});
    }
    cv_.notify_all();
  }
  // Ends the thread after the task it runs; tasks not run are dropped.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    tasks_.clear();
  }
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Item {
    uint64_t due;
    Task task;
  };
  void Run() {
    platform::win::Clock& clock = platform::win::CurrentClock();
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (tasks_.empty()) {
        cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        continue;
      }
      const uint64_t due = tasks_.front().due;
      if (due != 0 && clock.NowMs() < due) {
        const size_t count = tasks_.size();
        clock.WaitUntil(cv_, lock, due, [&] { return stop_ || tasks_.size() != count || tasks_.front().due < due; });
        continue;
      }
      Task task = std::move(tasks_.front().task);
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

class Instance;
class UaCall;

// The road from the stack's calls to their instance; cut when the instance ends.
class Link {
 public:
  explicit Link(Instance* inst) : inst_(inst) {}
  void Post(UaCall* call, CLineEvt* evt);
  void Detach() {
    std::lock_guard<std::mutex> lock(mu_);
    inst_ = nullptr;
  }

 private:
  std::mutex mu_;
  Instance* inst_;
};

// A REFER request in the call's dialog.
class CReferEvt : public CSipEvt {
 public:
  CAString m_ReferTo;
  CAString m_ReferredBy;
  void BuildText(CAString& text) override {
    WriteRequestLine(text, "REFER");
    WriteCSeq(text, "REFER");
    WriteCommonHeaders(text);
    WriteContact(text);
    text += "Refer-To: <";
    text += m_ReferTo;
    text += ">\r\nReferred-By: <";
    text += m_ReferredBy;
    text += ">\r\n";
    WriteNoBody(text);
  }
};

// The 200 to a NOTIFY in the call's dialog.
class CNotifyAnswer : public CSipRespEvt {
 public:
  CNotifyAnswer() : CSipRespEvt(200, SIP_EVT_NOTIFY) {}
  void BuildText(CAString& text) override {
    text += "SIP/2.0 200 OK\r\n";
    WriteCommonHeaders(text);
    WriteCSeq(text, "NOTIFY");
    WriteNoBody(text);
  }
};

// A call of the stack that belongs to an instance: its line events go to the instance's events
// thread; NOTIFYs of a transfer are answered and the answer to its REFER is reported.
class UaCall : public CASipCall {
 public:
  UaCall(CNewCallParam* param, std::shared_ptr<Link> link) : CASipCall(param), link_(std::move(link)) {}

  void OnLineEvtNotify(CLineEvt* evt) override {
    if (evt == nullptr) return;
    if (evt->code == EV_CALL_PRESENT) LockByApp();  // the record the instance makes holds it
    link_->Post(this, evt);
  }

  int32_t HandleEvent(CSipEvt* msg, CSipCallManager* mgr) override {
    if (msg != nullptr) {
      const auto* resp = dynamic_cast<const CSipRespEvt*>(msg);
      if (resp != nullptr && resp->GetMethodCode() == -1) {
        CAAutoLock lock(this);
        if (referCSeq_ != 0 && msg->m_CSeq == referCSeq_) {
          if (msg->m_EvtCode >= 200) {
            referCSeq_ = 0;
            auto* evt = new CLineRespEvt(kEvReferResult);
            evt->pCall = this;
            evt->status = msg->m_EvtCode;
            PostLineEvt(evt);
          }
          return 0;
        }
      }
      if (resp == nullptr && msg->m_EvtCode == SIP_EVT_NOTIFY) {
        CAAutoLock lock(this);
        if (m_State == ST_CONNECTED || m_State == ST_MODIFY_WAIT_FOR_RSP) {
          AcceptRemoteCSeq(msg->m_CSeq);
          LearnVias(msg);
          ResolveResponseDest();
          CNotifyAnswer answer;
          FillResponseCommon(&answer);
          answer.m_ViaList = m_ViaList;
          CAString text;
          answer.BuildText(text);
          SendPacket(text.GetBuffer(), static_cast<int32_t>(text.GetLength()), &m_DestAddr);
          return 0;
        }
      }
    }
    return CASipCall::HandleEvent(msg, mgr);
  }

  // Sends REFER with Refer-To `target`: its CSeq, or 0 outside an established dialog.
  uint32_t SendRefer(const std::string& target) {
    if (IsDelPending()) return 0;
    CAAutoLock lock(this);
    if (m_State != ST_CONNECTED) return 0;
    CReferEvt refer;
    lCSeq += 1;
    const uint32_t cseq = lCSeq;
    m_LastReqCSeq = cseq;
    FillRequestFields(&refer, cseq, true);
    CopyRouteSet(&refer);
    EnsureLocalContact();
    refer.m_ContactUri = m_LocalContact;
    refer.m_ReferTo = target.c_str();
    refer.m_ReferredBy = m_LocalSipUrl;
    ResolveRequestDest();
    CAString text;
    refer.BuildText(text);
    referText_.assign(text.GetBuffer(), text.GetLength());
    SendPacket(referText_.data(), static_cast<int32_t>(referText_.size()), nullptr);
    referCSeq_ = cseq;
    return cseq;
  }

  // Sends the REFER `cseq` again while it waits for its answer; false once it has one.
  bool ResendRefer(uint32_t cseq) {
    if (IsDelPending()) return false;
    CAAutoLock lock(this);
    if (referCSeq_ == 0 || referCSeq_ != cseq) return false;
    SendPacket(referText_.data(), static_cast<int32_t>(referText_.size()), nullptr);
    return true;
  }

  // The REFER `cseq` got no answer in time: it ends as if refused with 408.
  void GiveUpRefer(uint32_t cseq) {
    CAAutoLock lock(this);
    if (referCSeq_ == 0 || referCSeq_ != cseq) return;
    referCSeq_ = 0;
    auto* evt = new CLineRespEvt(kEvReferResult);
    evt->pCall = this;
    evt->status = 408;
    PostLineEvt(evt);
  }

  // The far end's BYE of a call whose record has ended (the app hung up first, and the stack
  // ended the dialog on its own): nobody else answers it. Message thread.
  void AnswerByeOfEndedCall() {
    {
      CAAutoLock lock(this);
      if (m_bRemoteByeReceived == 0) return;
    }
    CReleaseCallParam noWait;
    noWait.bNoWait = 1;
    ReleaseCall(&noWait);
  }

  std::atomic<uint32_t> handle{0};
  // The app has hung the call up (its record ends): the stack's later events find no record.
  std::atomic<bool> hungUp{false};

 private:
  std::shared_ptr<Link> link_;
  uint32_t referCSeq_ = 0;  // under the call lock
  std::string referText_;   // under the call lock
};

class Manager : public CSipCallManager {
 public:
  Manager(const SipServerSettings& settings, std::shared_ptr<Link> link)
      : CSipCallManager(settings), link_(std::move(link)) {}
  ~Manager() override { Shutdown(); }
  CSipCall* CreateCall(CCallParam* param) override {
    auto* np = dynamic_cast<CNewCallParam*>(param);
    auto* call = new UaCall(np, link_);
    if (bindAddr != 0) call->SetLocalIp(bindAddr);
    call->SetLocalPort(htons(LocalPortOf(0)));
    call->SetAllowMethods(SIP_ALLOW_INVITE | SIP_ALLOW_ACK | SIP_ALLOW_BYE | SIP_ALLOW_CANCEL | SIP_ALLOW_INFO |
                          SIP_ALLOW_REFER | SIP_ALLOW_NOTIFY);
    return call;
  }
  uint32_t bindAddr = 0;

 private:
  std::shared_ptr<Link> link_;
};

struct LineRec {
  SIPX_LINE id = 0;
  SipUri uri;
  std::string authUser, password, realm;
  UaCall* reg = nullptr;  // held by the app lock
  bool registering = false;
  bool registered = false;
  bool unregistering = false;
  bool removed = false;
  uint64_t refreshSerial = 0;
};

struct CallRec {
  SIPX_CALL id = 0;
  SIPX_LINE line = 0;
  UaCall* sip = nullptr;  // held by the app lock until the record ends
  bool incoming = false;
  bool connected = false;
  bool answered = false;
  bool rejected = false;
  bool destroyed = false;
  bool ended = false;
  bool localHold = false;
  bool remoteHold = false;
  bool reportedHeld = false;
  uint16_t rtpPort = 0;
  int32_t jobs = 0;               // jobs-thread tasks using `sip`
  bool releaseAfterJobs = false;  // the last of them releases the app lock
  std::unique_ptr<VoIPCall> media;  // events thread only
  bool mediaOn = false;
};

struct Note {
  bool line;
  uint32_t handle;
  SIPX_LINE lineHandle;
  int32_t major;
  int32_t minor;
};

class Instance {
 public:
  Instance() : link_(std::make_shared<Link>(this)) {}

  SIPX_RESULT Init(int32_t udpPort, int32_t rtpStart, int32_t maxCalls, const char* identity, const char* bind,
                   bool sequential) {
    id = NewHandle();
    uint32_t addr = 0;
    if (bind != nullptr && bind[0] != '\0' && std::strcmp(bind, "0.0.0.0") != 0) {
      in_addr a{};
      if (inet_pton(AF_INET, bind, &a) != 1) return kSipxInvalidArgs;
      addr = a.s_addr;
    }
    if (udpPort < 0 || udpPort > 65535 || rtpStart < 0 || rtpStart > 65534) return kSipxInvalidArgs;
    bindAddr_ = addr;
    rtpStart_ = static_cast<uint16_t>(rtpStart == 0 ? 9000 : rtpStart);
    rtpNext_ = rtpStart_;
    sequential_ = sequential;
    maxCalls_ = maxCalls > 0 ? maxCalls : 32;
    identity_ = identity != nullptr ? identity : "";
    SipSetBuildProfile(SipBuildProfile::kSoftphone);
    SipServerSettings settings;
    settings.bindAddr = addr;
    settings.port0 = static_cast<uint16_t>(udpPort);
    settings.port1 = 0;
    mgr_ = std::make_unique<Manager>(settings, link_);
    mgr_->bindAddr = addr;
    if (mgr_->Init() != 0) {
      link_->Detach();
      mgr_.reset();
      return kSipxFailure;
    }
    auto backend = platform::audio::CurrentBackend();
    if (backend != nullptr) devices_ = backend->Devices(platform::audio::Direction::kPlayback);
    events_.Start();
    jobs_.Start();
    tones_.Start();
    return kSipxSuccess;
  }

  // Ends everything: the lines are unregistered (not waited for), the calls' media stop, the
  // threads end and the stack goes.
  void Shutdown() {
    platform::audio::SetCaptureGain(100);
    std::vector<UaCall*> release;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [h, line] : lines_) {
        if (line.reg != nullptr && line.registered) {
          CAAutoLock callLock(line.reg);
          line.reg->m_RegExpires = 0;
          line.reg->InternalRegister(nullptr);
        }
        if (line.reg != nullptr) release.push_back(line.reg);
        line.reg = nullptr;
      }
      lines_.clear();
      lineListeners_.clear();
      callListeners_.clear();
    }
    link_->Detach();
    tones_.Stop();
    jobs_.Stop();
    events_.Stop();
    std::map<SIPX_CALL, std::shared_ptr<CallRec>> calls;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls.swap(calls_);
    }
    for (auto& [h, call] : calls) {
      StopMedia(*call);
      if (!call->ended && call->sip != nullptr) EndSip(*call);
      if (call->sip != nullptr) release.push_back(call->sip);
      call->sip = nullptr;
    }
    for (UaCall* c : release) {
      c->MarkCallDestroyed();
      c->UnlockByApp();
    }
    mgr_.reset();
  }

  bool HasLiveCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [h, call] : calls_) {
      if (!call->destroyed && !call->ended) return true;
    }
    return false;
  }

  // ---- configuration ----
  SIPX_RESULT SetProxy(const char* proxy) {
    if (proxy == nullptr) return kSipxInvalidArgs;
    std::lock_guard<std::mutex> lock(mu_);
    if (proxy[0] == '\0') {
      proxy_.reset();
      return kSipxSuccess;
    }
    auto hp = ParseHostPort(proxy);
    if (!hp) return kSipxInvalidArgs;
    proxy_ = *hp;
    return kSipxSuccess;
  }
  SIPX_RESULT SetRport(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    rport_ = on;
    return kSipxSuccess;
  }
  SIPX_RESULT SetExpiry(int32_t seconds) {
    if (seconds <= 0) return kSipxInvalidArgs;
    std::lock_guard<std::mutex> lock(mu_);
    expiry_ = seconds;
    return kSipxSuccess;
  }
  SIPX_RESULT SetCodecs(const char* names) {
    if (names == nullptr) return kSipxInvalidArgs;
    auto list = ParseCodecList(names);
    if (!list) return kSipxInvalidArgs;
    std::lock_guard<std::mutex> lock(mu_);
    codecs_ = list->empty() ? kDefaultCodecs : *list;
    return kSipxSuccess;
  }
  SIPX_RESULT SetUserAgent(const char* name, bool platformName) {
    if (name == nullptr) return kSipxInvalidArgs;
    std::string text = name;
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
      return kSipxInvalidArgs;
    }
    if (platformName) text += text.empty() ? "Linux" : " (Linux)";
    if (g_pSipKeywordTbl == nullptr) return kSipxFailure;
    g_pSipKeywordTbl->userAgentValue = text.c_str();
    return kSipxSuccess;
  }

  // ---- audio ----
  SIPX_RESULT NumOutputDevices(int32_t* count) {
    if (count == nullptr) return kSipxInvalidArgs;
    *count = static_cast<int32_t>(devices_.size());
    return kSipxSuccess;
  }
  SIPX_RESULT OutputDevice(int32_t index, const char** name) {
    if (name == nullptr || index < 0 || static_cast<size_t>(index) >= devices_.size()) return kSipxInvalidArgs;
    *name = devices_[static_cast<size_t>(index)].c_str();
    return kSipxSuccess;
  }
  SIPX_RESULT SetRinger(const char* name) {
    if (name == nullptr) return kSipxInvalidArgs;
    if (std::find(devices_.begin(), devices_.end(), std::string(name)) == devices_.end()) return kSipxFailure;
    std::lock_guard<std::mutex> lock(mu_);
    ringer_ = name;
    return kSipxSuccess;
  }
  SIPX_RESULT SetLevel(int32_t* slot, int32_t value) {
    if (value < 1 || value > 100) return kSipxInvalidArgs;
    std::string ringer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      *slot = value;
      ringer = ringer_;
    }
    // The gain scales what the microphone gives, 50 passing it unchanged. The volumes are the
    // output gain of the devices: the speaker is the calls' device, the ringer its own.
    if (slot == &gain) {
      platform::audio::SetCaptureGain(static_cast<uint32_t>(value) * 2);
    } else if (slot == &speakerVolume) {
      char name[260] = {};
      GetAudioDevice(name, sizeof name);
      ApplyVolume(name, value);
    } else if (slot == &ringerVolume) {
      ApplyVolume(ringer, value);
    }
    return kSipxSuccess;
  }
  SIPX_RESULT GetLevel(const int32_t* slot, int32_t* out) {
    if (out == nullptr) return kSipxInvalidArgs;
    std::lock_guard<std::mutex> lock(mu_);
    *out = *slot;
    return kSipxSuccess;
  }
  // The playback device named `device`, or the default one for an empty name.
  static bool OutputDeviceId(const std::string& device, UINT* id) {
    char name[260] = {};
    if (device.empty()) {
      if (!GetDefaultDeviceName(1, name)) return false;
    } else {
      std::snprintf(name, sizeof name, "%s", device.c_str());
    }
    return FindDeviceId(name, 1, id);
  }
  // `device` empty: the default playback device. 1..100 maps onto the gain range up to unity.
  static void ApplyVolume(const std::string& device, int32_t value) {
    UINT id = 0;
    if (!OutputDeviceId(device, &id)) return;
    const DWORD level = static_cast<DWORD>(0xFFFF * value / 100);
    waveOutSetVolume(reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(id)), level | (level << 16));
  }

  int32_t gain = 50;
  int32_t speakerVolume = 70;
  int32_t ringerVolume = 70;

  // ---- lines ----
  SIPX_RESULT AddLine(const char* url, SIPX_LINE* out) {
    if (url == nullptr || out == nullptr) return kSipxInvalidArgs;
    auto uri = ParseSipUri(url);
    if (!uri) return kSipxInvalidArgs;
    std::lock_guard<std::mutex> lock(mu_);
    LineRec line;
    line.id = NewHandle();
    line.uri = *uri;
    lines_[line.id] = line;
    *out = line.id;
    return kSipxSuccess;
  }
  bool HasLine(SIPX_LINE h) {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.count(h) != 0;
  }
  SIPX_RESULT AddCredential(SIPX_LINE h, const char* user, const char* password, const char* realm) {
    if (user == nullptr || password == nullptr) return kSipxInvalidArgs;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lines_.find(h);
    if (it == lines_.end()) return kSipxInvalidArgs;
    it->second.authUser = user;
    it->second.password = password;
    it->second.realm = realm != nullptr ? realm : "";
    return kSipxSuccess;
  }
  SIPX_RESULT RegisterLine(SIPX_LINE h, bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lines_.find(h);
    if (it == lines_.end()) return kSipxInvalidArgs;
    LineRec& line = it->second;
    if (on) return SendRegister(line, false) ? kSipxSuccess : kSipxFailure;
    if (line.reg == nullptr || (!line.registered && !line.registering)) return kSipxSuccess;
    return SendRegister(line, true) ? kSipxSuccess : kSipxFailure;
  }
  SIPX_RESULT RemoveLine(SIPX_LINE h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lines_.find(h);
    if (it == lines_.end()) return kSipxInvalidArgs;
    LineRec& line = it->second;
    line.removed = true;
    line.refreshSerial++;
    if (line.reg != nullptr && (line.registered || line.registering) && SendRegister(line, true)) {
      return kSipxSuccess;  // the record goes with the answer to the un-REGISTER
    }
    ReleaseLine(line);
    lines_.erase(it);
    return kSipxSuccess;
  }

  // ---- listeners ----
  SIPX_RESULT AddLineListener(SipxLineListener f, void* data) { return AddListener(lineListeners_, f, data); }
  SIPX_RESULT RemoveLineListener(SipxLineListener f, void* data) { return RemoveListener(lineListeners_, f, data); }
  SIPX_RESULT AddCallListener(SipxCallListener f, void* data) { return AddListener(callListeners_, f, data); }
  SIPX_RESULT RemoveCallListener(SipxCallListener f, void* data) { return RemoveListener(callListeners_, f, data); }

  // ---- calls ----
  bool HasCall(SIPX_CALL h) {
    std::lock_guard<std::mutex> lock(mu_);
    return FindLive(h) != nullptr;
  }

  SIPX_RESULT CreateCall(SIPX_LINE lineHandle, SIPX_CALL* out) {
    if (out == nullptr) return kSipxInvalidArgs;
    std::lock_guard<std::mutex> lock(mu_);
    if (lines_.count(lineHandle) == 0) return kSipxInvalidArgs;
    if (LiveCount() >= maxCalls_) return kSipxFailure;
    CSipCall* sip = nullptr;
    CNewCallParam param;
    if (mgr_->AllocateCall(&sip, &param) != 0 || sip == nullptr) return kSipxFailure;
    auto* call = static_cast<UaCall*>(sip);
    call->LockByApp();
    auto rec = std::make_shared<CallRec>();
    rec->id = NewHandle();
    rec->line = lineHandle;
    rec->sip = call;
    call->handle = rec->id;
    calls_[rec->id] = rec;
    *out = rec->id;
    Notify({false, rec->id, lineHandle, kCallEventNewCall, 0});
    return kSipxSuccess;
  }

  SIPX_RESULT Connect(SIPX_CALL h, const char* address) {
    if (address == nullptr) return kSipxInvalidArgs;
    auto target = ParseSipUri(address);
    if (!target) return kSipxInvalidArgs;
    std::unique_lock<std::mutex> lock(mu_);
    CallRec* rec = FindLive(h);
    if (rec == nullptr || rec->incoming || rec->connected) return kSipxInvalidArgs;
    if (rec->sip->GetState() != ST_IDLE) return kSipxFailure;
    auto lineIt = lines_.find(rec->line);
    if (lineIt == lines_.end()) return kSipxFailure;
    const LineRec& line = lineIt->second;
    UaCall* call = rec->sip;
    sCallPacket pkt;
    pkt.RemoteUser = target->user.c_str();
    pkt.RemoteHost = target->HostPort().c_str();
    pkt.LocalUser = line.uri.user.c_str();
    pkt.LocalDomain = line.uri.HostPort().c_str();
    const HostPort dest = proxy_ ? *proxy_ : HostPort{target->host, target->port};
    if (!PrepareOutgoing(*call, line, dest)) return kSipxFailure;
    pkt.Contact = ContactFor(*call, line).c_str();
    CSipSdp sdp;
    rec->rtpPort = NextRtpPort();
    BuildSdp(sdp, call->GetLocalIp(), rec->rtpPort, kSipSdpDirectionUnstated, nullptr);
    PutLocalSdp(*call, sdp, false);
    lock.unlock();
    return call->PlaceCall(&pkt, nullptr) == 0 ? kSipxSuccess : kSipxFailure;
  }

  SIPX_RESULT Accept(SIPX_CALL h) {
    std::unique_lock<std::mutex> lock(mu_);
    CallRec* rec = FindLive(h);
    if (rec == nullptr || !rec->incoming || rec->answered || rec->rejected) return kSipxInvalidArgs;
    UaCall* call = rec->sip;
    const SIPX_LINE line = rec->line;
    lock.unlock();
    if (call->Alerting(nullptr) != 0) return kSipxFailure;
    Notify({false, h, line, kCallEventAlerting, 0});
    return kSipxSuccess;
  }

  SIPX_RESULT Reject(SIPX_CALL h, int32_t status) {
    if (status < 400 || status > 699) return kSipxInvalidArgs;
    std::unique_lock<std::mutex> lock(mu_);
    CallRec* rec = FindLive(h);
    if (rec == nullptr || !rec->incoming || rec->answered || rec->rejected) return kSipxInvalidArgs;
    rec->rejected = true;
    UaCall* call = rec->sip;
    lock.unlock();
    if (call->RejectCall(status, nullptr) != 0) return kSipxFailure;
    PostEnd(h);
    return kSipxSuccess;
  }

  SIPX_RESULT Answer(SIPX_CALL h) {
    std::unique_lock<std::mutex> lock(mu_);
    CallRec* rec = FindLive(h);
    if (rec == nullptr || !rec->incoming || rec->answered || rec->rejected) return kSipxInvalidArgs;
    UaCall* call = rec->sip;
    CSipSdp remote;
    call->GetRemoteSdp(remote);
    if (ChooseCodec(remote) < 0) return kSipxFailure;
    CSipSdp sdp;
    rec->rtpPort = NextRtpPort();
    BuildSdp(sdp, call->GetLocalIp(), rec->rtpPort, kSipSdpDirectionUnstated, &remote);
    PutLocalSdp(*call, sdp, false);
    rec->answered = true;
    lock.unlock();
    if (call->AnswerCall(nullptr) != 0) return kSipxFailure;
    // The stack reports no event for the ACK: the call counts as connected once answered.
    events_.Post([this, h] { OnAnswered(h); });
    return kSipxSuccess;
  }

  SIPX_RESULT Hold(SIPX_CALL h, bool hold) {
    std::unique_lock<std::mutex> lock(mu_);
    CallRec* rec = FindLive(h);
    if (rec == nullptr) return kSipxInvalidArgs;
    if (!rec->connected) return kSipxFailure;
    if (rec->localHold == hold) return kSipxSuccess;
    UaCall* call = rec->sip;
    const uint16_t port = rec->rtpPort;
    rec->localHold = hold;
    const int32_t direction = hold ? (rec->remoteHold ? kSipSdpInactive : kSipSdpSendOnly)
                                   : (rec->remoteHold ? kSipSdpRecvOnly : kSipSdpSendRecv);
    lock.unlock();
    if (call->WaitToSendModifyCall() != 0) {
      Rollback(h, !hold);
      return kSipxFailure;
    }
    CSipSdp remote;
    call->GetRemoteSdp(remote);
    CSipSdp sdp;
    {
      std::lock_guard<std::mutex> relock(mu_);
      BuildSdp(sdp, call->GetLocalIp(), port, direction, &remote);
    }
    // The stack raises the version of the offer it sends in the re-INVITE.
    PutLocalSdp(*call, sdp, true);
    if (call->InternalModifyCall(true, nullptr) != 0) {
      Rollback(h, !hold);
      return kSipxFailure;
    }
    return kSipxSuccess;
  }

  SIPX_RESULT Transfer(SIPX_CALL h, const char* address) {
    if (address == nullptr) return kSipxInvalidArgs;
    auto target = ParseSipUri(address);
    if (!target) return kSipxInvalidArgs;
    std::unique_lock<std::mutex> lock(mu_);
    CallRec* rec = FindLive(h);
    if (rec == nullptr) return kSipxInvalidArgs;
    if (!rec->connected) return kSipxFailure;
    UaCall* call = rec->sip;
    std::weak_ptr<CallRec> weak = calls_[h];
    lock.unlock();
    const uint32_t cseq = call->SendRefer(address);
    if (cseq == 0) return kSipxFailure;
    // Over UDP the REFER goes again until answered, and is given up after 64 x T1.
    ResendRefer(weak, cseq, platform::win::CurrentClock().NowMs(), T1Ms(), 0);
    return kSipxSuccess;
  }

  // Plans resend `index` of the REFER `cseq` first sent at `sentMs`, or its end after the last.
  void ResendRefer(std::weak_ptr<CallRec> weak, uint32_t cseq, uint64_t sentMs, uint32_t t1, size_t index) {
    const std::vector<uint32_t> times = ResendTimes(t1, kT2Ms);
    if (index < times.size()) {
      jobs_.Post(
          [this, weak, cseq, sentMs, t1, index] {
            bool waiting = false;
            WithCall(weak, [&](UaCall* call) { waiting = call->ResendRefer(cseq); });
            if (waiting) ResendRefer(weak, cseq, sentMs, t1, index + 1);
          },
          sentMs + times[index]);
    } else {
      jobs_.Post([this, weak, cseq] { WithCall(weak, [&](UaCall* call) { call->GiveUpRefer(cseq); }); },
                 sentMs + uint64_t{64} * t1);
    }
  }

  // Runs `fn` with the stack call of a record still alive; the record keeps the call meanwhile.
  // Jobs thread.
  void WithCall(const std::weak_ptr<CallRec>& weak, const std::function<void(UaCall*)>& fn) {
    std::shared_ptr<CallRec> rec;
    UaCall* call = nullptr;
    {
      std::lock_guard<std::mutex> guard(mu_);
      rec = weak.lock();
      if (rec == nullptr || rec->ended || rec->sip == nullptr) return;
      call = rec->sip;
      rec->jobs++;
    }
    fn(call);
    std::lock_guard<std::mutex> guard(mu_);
    if (--rec->jobs == 0 && rec->releaseAfterJobs) call->UnlockByApp();  // the record ended meanwhile
  }

  SIPX_RESULT StartTone(SIPX_CALL h, int32_t toneId, bool local, bool remote) {
    const char key = DtmfKeyOfTone(toneId);
    if (key == 0) return kSipxInvalidArgs;
    std::unique_lock<std::mutex> lock(mu_);
    CallRec* rec = FindLive(h);
    if (rec == nullptr) return kSipxInvalidArgs;
    if (!rec->connected) return kSipxFailure;
    std::weak_ptr<CallRec> weak = calls_[h];
    lock.unlock();
    if (local) tones_.Post([key] { PlayLocalTone(key); });
    if (!remote) return kSipxSuccess;
    // The INFO waits for its answer: on the jobs thread, while the record holds the call.
    jobs_.Post([this, weak, key] {
      WithCall(weak, [key](UaCall* call) {
        const char digits[2] = {key, '\0'};
        call->SendOBDtmf(digits, kDtmfDurationMs, nullptr);
      });
    });
    return kSipxSuccess;
  }

  // Sounds the key's two frequencies for a moment on the calls' playback device. Tones thread.
  static void PlayLocalTone(char key) {
    uint32_t low = 0, high = 0;
    UINT id = 0;
    char device[260] = {};
    GetAudioDevice(device, sizeof device);
    if (!DtmfFrequencies(key, &low, &high) || !OutputDeviceId(device, &id)) return;
    std::vector<int16_t> samples(kLocalToneMs * 8);
    for (size_t i = 0; i < samples.size(); ++i) {
      const double t = static_cast<double>(i) / 8000.0;
      samples[i] = static_cast<int16_t>(8000.0 * (std::sin(2 * M_PI * low * t) + std::sin(2 * M_PI * high * t)));
    }
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = 16000;
    HWAVEOUT out = nullptr;
    if (waveOutOpen(&out, id, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return;
    WAVEHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(samples.data());
    header.dwBufferLength = static_cast<DWORD>(samples.size() * 2);
    if (waveOutPrepareHeader(out, &header, sizeof header) == MMSYSERR_NOERROR &&
        waveOutWrite(out, &header, sizeof header) == MMSYSERR_NOERROR) {
      platform::win::Clock& clock = platform::win::CurrentClock();
      // The device plays it in its time; a device that stalls is let go after a second more.
      for (uint32_t waited = 0; !platform::audio::WaveHeaderDone(header) && waited < kLocalToneMs + 1000; waited += 10) {
        clock.SleepMs(10);
      }
      if (!platform::audio::WaveHeaderDone(header)) waveOutReset(out);
      waveOutUnprepareHeader(out, &header, sizeof header);
    }
    waveOutClose(out);
  }

  SIPX_RESULT StopTone(SIPX_CALL h) {
    std::lock_guard<std::mutex> lock(mu_);
    return FindLive(h) != nullptr ? kSipxSuccess : kSipxInvalidArgs;
  }

  SIPX_RESULT RemoteId(SIPX_CALL h, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return kSipxInvalidArgs;
    std::unique_lock<std::mutex> lock(mu_);
    CallRec* rec = FindLive(h);
    if (rec == nullptr) return kSipxInvalidArgs;
    UaCall* call = rec->sip;
    CAString name;
    CAString url;
    call->GetRemoteDisplayName(name);
    call->GetRemoteSipUrl(url);
    lock.unlock();
    std::string uri = url.GetBuffer();
    if (uri.empty()) return kSipxFailure;
    CopyText(NameAddr(name.GetBuffer(), uri), buffer, size);
    return kSipxSuccess;
  }

  SIPX_RESULT Destroy(SIPX_CALL h) {
    std::unique_lock<std::mutex> lock(mu_);
    CallRec* rec = FindLive(h);
    if (rec == nullptr) return kSipxInvalidArgs;
    rec->destroyed = true;
    const bool rejected = rec->rejected;
    const bool incomingUnanswered = rec->incoming && !rec->answered;
    UaCall* call = rec->sip;
    call->hungUp = true;
    lock.unlock();
    if (call->GetState() == ST_IDLE) {
      call->MarkCallDestroyed();  // never placed: nothing goes on the wire
    } else if (incomingUnanswered) {
      if (!rejected) call->RejectCall(603, nullptr);
    } else {
      CReleaseCallParam noWait;
      noWait.bNoWait = 1;
      call->ReleaseCall(&noWait);
    }
    PostEnd(h);
    return kSipxSuccess;
  }

  // ---- from the stack (any thread) ----
  void FromStack(UaCall* call, CLineEvt* evt) {
    uint32_t h = call->handle.load();
    if (h == 0 && evt->code == EV_CALL_PRESENT) {
      h = NewHandle();
      call->handle = h;
    }
    // A call the app has hung up drops its events (its record ends), but the far end's BYE still
    // gets its answer.
    if (evt->code == EV_CALL_TERMINATE && (h == 0 || call->hungUp.load())) call->AnswerByeOfEndedCall();
    std::shared_ptr<CLineEvt> owned(evt);
    events_.Post([this, call, h, owned] { OnStackEvent(call, h, *owned); });
  }

  SIPX_INST id = 0;

 private:
  using LineListener = std::pair<SipxLineListener, void*>;
  using CallListener = std::pair<SipxCallListener, void*>;

  CallRec* FindLive(SIPX_CALL h) {
    auto it = calls_.find(h);
    if (it == calls_.end() || it->second->destroyed || it->second->ended) return nullptr;
    return it->second.get();
  }
  int32_t LiveCount() {
    int32_t n = 0;
    for (auto& [h, c] : calls_) n += (c->ended ? 0 : 1);
    return n;
  }

  uint16_t NextRtpPort() {
    const uint16_t port = rtpNext_;
    if (sequential_) {
      rtpNext_ = static_cast<uint16_t>(rtpNext_ + 2);
      if (rtpNext_ < rtpStart_ || rtpNext_ > 65534) rtpNext_ = rtpStart_;
    }
    return port;
  }

  // The offer or answer: our address, the RTP port, the codec list, the direction and the packet
  // time of the codec the media will send with (the first of ours that `remote` has; without it,
  // the first of ours). Under mu_.
  void BuildSdp(CSipSdp& sdp, uint32_t localAddr, uint16_t port, int32_t direction, const CSipSdp* remote) {
    sdp.m_Version = "0";
    sdp.m_OriginUser = "-";
    sdp.m_SessionName = "SIP Call";
    sdp.m_Timing = "0 0";
    sdp.SetConnAddr(NetAddrToString(bindAddr_ != 0 ? bindAddr_ : localAddr).c_str());
    sdp.SetRtpPort(htons(port));
    sdp.ClearCodecs();
    for (Codec c : codecs_) {
      if (CSipCodec* codec = SipCreateCodec(InfoOf(c).sdpId, static_cast<int16_t>(0xFFFF))) sdp.AddCodec(codec);
    }
    sdp.m_Direction = direction;
    sdp.m_PacketTime = 0;
    for (Codec c : codecs_) {
      if (remote == nullptr || remote->FindCodec(InfoOf(c).sdpId) != nullptr) {
        sdp.m_PacketTime = InfoOf(c).PacketMs();
        break;
      }
    }
  }

  // Makes `sdp` the call's next description. A call keeps one session id and version: the version
  // of the call's last description, raised by one when `sdp` says something else. With
  // `stackRaises` the version is left as it was, for the stack raises it as it sends the re-INVITE.
  static void PutLocalSdp(UaCall& call, CSipSdp& sdp, bool stackRaises) {
    CSipSdp last;
    if (call.GetLocalSdp(&last) == 0) sdp.ContinueSession(last, !stackRaises);
    call.SetLocalSdp(&sdp);
    call.SetLocalSdpPending(true);
  }

  // The media codec type of the first own codec the peer also has; -1 for none.
  int32_t ChooseCodec(const CSipSdp& remote) {
    for (Codec c : codecs_) {
      if (remote.FindCodec(InfoOf(c).sdpId) != nullptr) return InfoOf(c).mediaType;
    }
    return -1;
  }

  // Sets a new outgoing call or registration toward `dest` (the proxy or the target): its
  // destination, local address and credentials. Under mu_.
  bool PrepareOutgoing(UaCall& call, const LineRec& line, const HostPort& dest) {
    const uint32_t addr = NetResolve(dest.host.c_str());
    if (addr == 0 || addr == 0xFFFFFFFFu) return false;
    call.SetRemoteIp(addr);
    call.SetRemotePort(htons(dest.port != 0 ? dest.port : 5060));
    call.SetLocalIp(bindAddr_ != 0 ? bindAddr_ : NetGetLocalAddrFor(addr));
    if (!line.authUser.empty()) call.SetAuthInfo(line.authUser.c_str(), line.password.c_str());
    return true;
  }

  // Where the far end reaches us: the identity (else the line's user) at our address and port.
  std::string ContactFor(UaCall& call, const LineRec& line) {
    const std::string user = identity_.empty() ? line.uri.user : identity_;
    return "<sip:" + user + "@" + NetAddrToString(call.GetLocalIp()) + ":" + std::to_string(mgr_->LocalPortOf(0)) +
           ">";
  }

  // Sends REGISTER (Expires: the expiry, or 0 to unregister) on the line's registration call,
  // made first when there is none. Under mu_.
  bool SendRegister(LineRec& line, bool unregister) {
    if (unregister) {
      if (line.reg == nullptr) return false;
      line.unregistering = true;
      line.refreshSerial++;
      CAAutoLock callLock(line.reg);
      line.reg->m_RegExpires = 0;
      return line.reg->InternalRegister(nullptr) == 0;
    }
    line.unregistering = false;
    if (line.reg != nullptr && line.reg->GetState() == ST_IDLE && !line.reg->IsDelPending()) {
      line.registering = true;
      {
        CAAutoLock callLock(line.reg);
        line.reg->m_RegExpires = expiry_;
      }
      return line.reg->InternalRegister(nullptr) == 0;
    }
    ReleaseLine(line);
    CSipCall* sip = nullptr;
    CNewCallParam param;
    if (mgr_->AllocateCall(&sip, &param) != 0 || sip == nullptr) return false;
    auto* call = static_cast<UaCall*>(sip);
    call->LockByApp();
    call->handle = line.id;
    line.reg = call;
    const HostPort registrar = proxy_ ? *proxy_ : HostPort{line.uri.host, line.uri.port};
    if (!PrepareOutgoing(*call, line, registrar)) return false;
    sCallPacket pkt;
    pkt.RemoteUser = line.uri.user.c_str();
    pkt.RemoteHost = line.uri.HostPort().c_str();
    pkt.LocalUser = line.uri.user.c_str();
    pkt.LocalDomain = line.uri.HostPort().c_str();
    pkt.RegExpires = expiry_;
    pkt.Contact = ContactFor(*call, line).c_str();
    line.registering = true;
    return call->Register(&pkt, nullptr) == 0;
  }

  // Lets the line's registration call go. Under mu_.
  void ReleaseLine(LineRec& line) {
    if (line.reg == nullptr) return;
    line.reg->handle = 0;
    line.reg->MarkCallDestroyed();
    line.reg->UnlockByApp();
    line.reg = nullptr;
    line.registered = false;
    line.registering = false;
  }

  // When a registration is due again: a little before it runs out.
  static uint32_t RefreshDelayMs(int32_t expiry) {
    const int64_t ms = int64_t{expiry} * 1000;
    const int64_t margin = std::min<int64_t>(std::max<int64_t>(ms / 10, 500), 30000);
    return static_cast<uint32_t>(std::max<int64_t>(ms - margin, 500));
  }

  void ScheduleRefresh(LineRec& line) {
    const uint64_t serial = ++line.refreshSerial;
    const SIPX_LINE h = line.id;
    const uint64_t due = platform::win::CurrentClock().NowMs() + RefreshDelayMs(expiry_);
    jobs_.Post(
        [this, h, serial] {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = lines_.find(h);
          if (it == lines_.end() || it->second.refreshSerial != serial || it->second.removed) return;
          if (!SendRegister(it->second, false)) {
            Notify({true, h, h, kLineEventRegisterFailed, 0});
          }
        },
        due);
  }

  // Queues a listener call for the events thread. Any thread.
  void Notify(const Note& note) {
    events_.Post([this, note] { Deliver(note); });
  }

  // Calls the listeners with no lock held. Events thread.
  void Deliver(const Note& note) {
    std::vector<LineListener> lines;
    std::vector<CallListener> calls;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (note.line) {
        lines = lineListeners_;
      } else {
        calls = callListeners_;
      }
      delivering_ = true;
    }
    for (auto& [f, data] : lines) f(note.handle, note.major, data);
    for (auto& [f, data] : calls) f(note.handle, note.lineHandle, note.major, note.minor, data);
    {
      std::lock_guard<std::mutex> lock(mu_);
      delivering_ = false;
    }
    delivered_.notify_all();
  }

  template <class F>
  SIPX_RESULT AddListener(std::vector<std::pair<F, void*>>& list, F f, void* data) {
    if (f == nullptr) return kSipxInvalidArgs;
    std::lock_guard<std::mutex> lock(mu_);
    list.push_back({f, data});
    return kSipxSuccess;
  }
  template <class F>
  SIPX_RESULT RemoveListener(std::vector<std::pair<F, void*>>& list, F f, void* data) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& l) { return l.first == f && l.second == data; });
    if (it == list.end()) return kSipxInvalidArgs;
    list.erase(it);
    AwaitDeliveries(lock);
    return kSipxSuccess;
  }

  // After a listener was taken off: waits until a delivery that may still call it has ended,
  // unless the caller is that delivery (a listener removing itself). Holds mu_.
  void AwaitDeliveries(std::unique_lock<std::mutex>& lock) {
    if (events_.OnThread()) return;
    delivered_.wait(lock, [&] { return !delivering_; });
  }

  void PostEnd(SIPX_CALL h) {
    events_.Post([this, h] { EndCall(h); });
  }

  // The call is over: media stop, "disconnected" once, the record lets the stack's call go.
  // Events thread.
  void EndCall(SIPX_CALL h) {
    std::shared_ptr<CallRec> rec;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = calls_.find(h);
      if (it == calls_.end() || it->second->ended) return;
      rec = it->second;
      rec->ended = true;
    }
    StopMedia(*rec);
    Deliver({false, h, rec->line, kCallEventDisconnected, 0});
    std::lock_guard<std::mutex> lock(mu_);
    if (rec->sip != nullptr) {
      rec->sip->handle = 0;
      if (rec->jobs > 0) {
        rec->releaseAfterJobs = true;  // a job still uses the call: it lets it go
      } else {
        rec->sip->UnlockByApp();
      }
      rec->sip = nullptr;
    }
    calls_.erase(h);
  }

  // Ends the SIP side of a call being dropped at shutdown.
  static void EndSip(CallRec& rec) {
    if (rec.incoming && !rec.answered) {
      if (!rec.rejected) rec.sip->RejectCall(603, nullptr);
      return;
    }
    CReleaseCallParam noWait;
    noWait.bNoWait = 1;
    rec.sip->ReleaseCall(&noWait);
  }

  // What the events thread reads of a record that API calls may change.
  struct View {
    bool destroyed, incoming, answered, held;
    uint16_t rtpPort;
  };
  View Look(const CallRec& rec) {
    std::lock_guard<std::mutex> lock(mu_);
    return {rec.destroyed, rec.incoming, rec.answered, rec.localHold || rec.remoteHold, rec.rtpPort};
  }

  void Rollback(SIPX_CALL h, bool localHold) {
    std::lock_guard<std::mutex> lock(mu_);
    if (CallRec* rec = FindLive(h)) rec->localHold = localHold;
  }

  // Starts (or restarts) the media from the two SDPs, or stops it while the call is held.
  // Events thread.
  void UpdateMedia(CallRec& rec) {
    UaCall* call = rec.sip;
    const View view = Look(rec);
    if (view.held) {
      StopMedia(rec);
      return;
    }
    CSipSdp remote;
    call->GetRemoteSdp(remote);
    int32_t type;
    {
      std::lock_guard<std::mutex> lock(mu_);
      type = ChooseCodec(remote);
    }
    const uint32_t remoteAddr = inet_addr(remote.m_ConnAddr.GetBuffer());
    if (type < 0 || remote.m_RtpPort == 0 || remoteAddr == 0 || remoteAddr == INADDR_NONE) {
      StopMedia(rec);
      return;
    }
    cantivo::MediaSetup setup;
    setup.localAddr = bindAddr_;
    setup.localRtpPort = view.rtpPort;
    setup.localRtcpPort = static_cast<uint16_t>(view.rtpPort + 1);
    setup.remoteAddr = remoteAddr;
    setup.remoteRtpPort = ntohs(remote.m_RtpPort);
    setup.remoteRtcpPort = static_cast<uint16_t>(setup.remoteRtpPort + 1);
    setup.txCodecType = type;
    setup.rxCodecType = type;
    if (rec.media == nullptr) rec.media = std::make_unique<VoIPCall>(nullptr);
    rec.media->Prepare(setup);
    rec.mediaOn = rec.media->StartAudio() == S_OK;
  }

  static void StopMedia(CallRec& rec) {
    if (rec.media == nullptr) return;
    rec.media->StopAudio();
    rec.media->StopRTP();
    rec.mediaOn = false;
  }

  // The connected event for the call's hold state, when it changed (or first connects).
  void ReportConnected(CallRec& rec, bool first) {
    const bool held = Look(rec).held;
    if (!first && held == rec.reportedHeld) return;
    rec.reportedHeld = held;
    Deliver({false, rec.id, rec.line, kCallEventConnected, held ? kCallMinorInactive : kCallMinorActive});
  }

  void OnAnswered(SIPX_CALL h) {
    std::shared_ptr<CallRec> rec;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = calls_.find(h);
      if (it == calls_.end() || it->second->ended || it->second->destroyed || it->second->connected) return;
      rec = it->second;
      rec->connected = true;
    }
    UpdateMedia(*rec);
    ReportConnected(*rec, true);
  }

  // A line event of one of the instance's stack calls. Events thread.
  void OnStackEvent(UaCall* call, uint32_t h, CLineEvt& evt) {
    if (h == 0) return;
    if (evt.code == EV_CALL_PRESENT) {
      OnCallPresent(call, h);
      return;
    }
    if (OnRegistrationEvent(h, evt)) return;
    std::shared_ptr<CallRec> rec;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = calls_.find(h);
      if (it == calls_.end() || it->second->ended) return;
      rec = it->second;
    }
    switch (evt.code) {
      case EV_CONNECT: {
        const bool first = !rec->connected;
        {
          std::lock_guard<std::mutex> lock(mu_);
          rec->connected = true;
        }
        if (Look(*rec).destroyed) return;
        UpdateMedia(*rec);
        ReportConnected(*rec, first);
        break;
      }
      case EV_CALL_MODIFYED: {
        const auto* mod = dynamic_cast<const CLineCallModifiedEvt*>(&evt);
        const CSipSdp* offer = mod != nullptr ? mod->pSdp : nullptr;
        bool remoteHold = false;
        if (offer != nullptr) {
          remoteHold = offer->m_Direction == kSipSdpSendOnly || offer->m_Direction == kSipSdpInactive ||
                       inet_addr(offer->m_ConnAddr.GetBuffer()) == 0;
        }
        int32_t direction;
        uint16_t port;
        {
          std::lock_guard<std::mutex> lock(mu_);
          rec->remoteHold = remoteHold;
          port = rec->rtpPort;
          if (remoteHold) {
            direction = offer->m_Direction == kSipSdpInactive || rec->localHold ? kSipSdpInactive : kSipSdpRecvOnly;
          } else {
            direction = rec->localHold ? kSipSdpSendOnly : kSipSdpDirectionUnstated;
          }
        }
        // The peer's answer to the session our 200 offered (it came with the ACK): the media
        // follow it, nothing is confirmed.
        if (mod == nullptr || mod->bAnswer == 0) {
          CSipSdp answer;
          {
            std::lock_guard<std::mutex> lock(mu_);
            BuildSdp(answer, rec->sip->GetLocalIp(), port, direction, offer);
          }
          PutLocalSdp(*rec->sip, answer, false);
          rec->sip->ConfirmCall(nullptr);
        }
        if (Look(*rec).destroyed) return;
        UpdateMedia(*rec);
        ReportConnected(*rec, false);
        break;
      }
      case kEvReferResult: {
        const auto* resp = dynamic_cast<const CLineRespEvt*>(&evt);
        if (resp != nullptr && resp->status >= 200 && resp->status < 300 && !Look(*rec).destroyed) {
          Deliver({false, h, rec->line, kCallEventTransfer, kCallMinorTransferInitiated});
        }
        break;
      }
      case EV_CALL_TERMINATE:
      case EV_CALL_DECLINED:
      case EV_CALL_REDIRECTED:
      case EV_ON_HOOK: {
        CReleaseCallParam noWait;
        noWait.bNoWait = 1;
        const View view = Look(*rec);
        // (A call the app hung up has been released, and a BYE of the far end answered as it came.)
        if (!view.destroyed && (!view.incoming || view.answered)) rec->sip->ReleaseCall(&noWait);
        EndCall(h);
        break;
      }
      default:
        break;
    }
  }

  void OnCallPresent(UaCall* call, SIPX_CALL h) {
    SIPX_LINE line = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!lines_.empty()) line = lines_.begin()->first;
      if (line == 0 || LiveCount() >= maxCalls_) {
        // Nobody to take it: busy.
        call->handle = 0;
        call->RejectCall(486, nullptr);
        call->UnlockByApp();
        return;
      }
      auto rec = std::make_shared<CallRec>();
      rec->id = h;
      rec->line = line;
      rec->sip = call;
      rec->incoming = true;
      calls_[h] = rec;
    }
    Deliver({false, h, line, kCallEventNewCall, 0});
    Deliver({false, h, line, kCallEventOffering, 0});
  }

  // Answers to REGISTER: true when the event belonged to a line's registration.
  bool OnRegistrationEvent(uint32_t h, const CLineEvt& evt) {
    int32_t code = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = lines_.find(h);
      if (it == lines_.end()) return false;
      LineRec& line = it->second;
      const auto* resp = dynamic_cast<const CLineRespEvt*>(&evt);
      const bool ok = evt.code == EV_REGISTER_RESP && resp != nullptr && resp->status == 200;
      if (evt.code != EV_REGISTER_RESP && evt.code != EV_CALL_TERMINATE) return true;
      line.registering = false;
      if (line.unregistering) {
        line.unregistering = false;
        const bool was = line.registered;
        line.registered = false;
        code = was || ok ? kLineEventUnregistered : 0;
        if (line.removed) {
          ReleaseLine(line);
          lines_.erase(it);
        }
      } else if (ok) {
        line.registered = true;
        code = kLineEventRegistered;
        ScheduleRefresh(line);
      } else {
        line.registered = false;
        code = kLineEventRegisterFailed;
        // A call the stack ended (time-out, refused credentials) is not used again.
        if (line.reg != nullptr && line.reg->IsDelPending()) ReleaseLine(line);
      }
    }
    if (code != 0) Deliver({true, h, h, code, 0});
    return true;
  }

  std::shared_ptr<Link> link_;
  std::unique_ptr<Manager> mgr_;
  std::mutex mu_;
  uint32_t bindAddr_ = 0;
  uint16_t rtpStart_ = 9000;
  uint16_t rtpNext_ = 9000;
  bool sequential_ = true;
  int32_t maxCalls_ = 32;
  std::string identity_;
  std::optional<HostPort> proxy_;
  bool rport_ = true;
  int32_t expiry_ = kDefaultExpiry;
  std::vector<Codec> codecs_ = kDefaultCodecs;
  std::vector<std::string> devices_;
  std::string ringer_;
  std::map<SIPX_LINE, LineRec> lines_;
  std::map<SIPX_CALL, std::shared_ptr<CallRec>> calls_;
  bool delivering_ = false;  // the events thread is calling listeners
  std::condition_variable delivered_;
  std::vector<LineListener> lineListeners_;
  std::vector<CallListener> callListeners_;
  TaskThread events_;
  TaskThread tones_;  // the local sound of DTMF tones
  TaskThread jobs_;
};

void Link::Post(UaCall* call, CLineEvt* evt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (inst_ == nullptr) {
    if (evt->code == EV_CALL_PRESENT) {
      call->RejectCall(486, nullptr);
      call->UnlockByApp();
    }
    delete evt;
    return;
  }
  inst_->FromStack(call, evt);
}

// The library: instances by handle, lines and calls by the instance that has them.
class StackUa final : public SipUa {
 public:
  ~StackUa() override {
    std::map<SIPX_INST, std::shared_ptr<Instance>> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(instances_);
    }
    for (auto& [h, inst] : all) inst->Shutdown();
  }

  SIPX_RESULT sipxInitialize(SIPX_INST* inst, int32_t udpPort, int32_t tcpPort, int32_t tlsPort,
                             int32_t rtpPortStart, int32_t maxConnections, const char* identity,
                             const char* bindAddress, bool sequentialPorts) override {
    (void)tcpPort;
    (void)tlsPort;
    if (inst == nullptr) return kSipxInvalidArgs;
    *inst = 0;
    // The stack serves one call manager per process.
    if (g_pSipCallMan.load() != nullptr) return kSipxFailure;
    auto instance = std::make_shared<Instance>();
    const SIPX_RESULT rc =
        instance->Init(udpPort, rtpPortStart, maxConnections, identity, bindAddress, sequentialPorts);
    if (rc != kSipxSuccess) return rc;
    std::lock_guard<std::mutex> lock(mu_);
    instances_[instance->id] = instance;
    *inst = instance->id;
    return kSipxSuccess;
  }

  SIPX_RESULT sipxUnInitialize(SIPX_INST h) override {
    std::shared_ptr<Instance> inst = Find(h);
    if (inst == nullptr) return kSipxInvalidArgs;
    if (inst->HasLiveCalls()) return kSipxFailure;
    {
      std::lock_guard<std::mutex> lock(mu_);
      instances_.erase(h);
    }
    inst->Shutdown();
    return kSipxSuccess;
  }

  SIPX_RESULT sipxConfigSetOutboundProxy(SIPX_INST h, const char* proxy) override {
    auto inst = Find(h);
    return inst ? inst->SetProxy(proxy) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxConfigEnableRport(SIPX_INST h, bool enable) override {
    auto inst = Find(h);
    return inst ? inst->SetRport(enable) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxConfigSetRegisterExpiration(SIPX_INST h, int32_t seconds) override {
    auto inst = Find(h);
    return inst ? inst->SetExpiry(seconds) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxConfigSetAudioCodecByName(SIPX_INST h, const char* names) override {
    auto inst = Find(h);
    return inst ? inst->SetCodecs(names) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxConfigSetUserAgentName(SIPX_INST h, const char* name, bool includePlatform) override {
    auto inst = Find(h);
    return inst ? inst->SetUserAgent(name, includePlatform) : kSipxInvalidArgs;
  }

  SIPX_RESULT sipxAudioGetNumOutputDevices(SIPX_INST h, int32_t* count) override {
    auto inst = Find(h);
    return inst ? inst->NumOutputDevices(count) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxAudioGetOutputDevice(SIPX_INST h, int32_t index, const char** name) override {
    auto inst = Find(h);
    return inst ? inst->OutputDevice(index, name) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxAudioSetRingerOutputDevice(SIPX_INST h, const char* name) override {
    auto inst = Find(h);
    return inst ? inst->SetRinger(name) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxAudioSetGain(SIPX_INST h, int32_t gain) override {
    auto inst = Find(h);
    return inst ? inst->SetLevel(&inst->gain, gain) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxAudioGetGain(SIPX_INST h, int32_t* gain) override {
    auto inst = Find(h);
    return inst ? inst->GetLevel(&inst->gain, gain) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxAudioSetVolume(SIPX_INST h, int32_t output, int32_t volume) override {
    auto inst = Find(h);
    int32_t* slot = inst ? Slot(*inst, output) : nullptr;
    return slot != nullptr ? inst->SetLevel(slot, volume) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxAudioGetVolume(SIPX_INST h, int32_t output, int32_t* volume) override {
    auto inst = Find(h);
    int32_t* slot = inst ? Slot(*inst, output) : nullptr;
    return slot != nullptr ? inst->GetLevel(slot, volume) : kSipxInvalidArgs;
  }

  SIPX_RESULT sipxLineAdd(SIPX_INST h, const char* lineUrl, SIPX_LINE* line, SIPX_CONTACT_ID) override {
    auto inst = Find(h);
    return inst ? inst->AddLine(lineUrl, line) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxLineAddCredential(SIPX_LINE line, const char* user, const char* password,
                                    const char* realm) override {
    auto inst = ByLine(line);
    return inst ? inst->AddCredential(line, user, password, realm) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxLineRegister(SIPX_LINE line, bool registerLine) override {
    auto inst = ByLine(line);
    return inst ? inst->RegisterLine(line, registerLine) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxLineRemove(SIPX_LINE line) override {
    auto inst = ByLine(line);
    return inst ? inst->RemoveLine(line) : kSipxInvalidArgs;
  }

  SIPX_RESULT sipxLineListenerAdd(SIPX_INST h, SipxLineListener listener, void* userData) override {
    auto inst = Find(h);
    return inst ? inst->AddLineListener(listener, userData) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxLineListenerRemove(SIPX_INST h, SipxLineListener listener, void* userData) override {
    auto inst = Find(h);
    return inst ? inst->RemoveLineListener(listener, userData) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxListenerAdd(SIPX_INST h, SipxCallListener listener, void* userData) override {
    auto inst = Find(h);
    return inst ? inst->AddCallListener(listener, userData) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxListenerRemove(SIPX_INST h, SipxCallListener listener, void* userData) override {
    auto inst = Find(h);
    return inst ? inst->RemoveCallListener(listener, userData) : kSipxInvalidArgs;
  }

  SIPX_RESULT sipxCallCreate(SIPX_INST h, SIPX_LINE line, SIPX_CALL* call) override {
    if (call != nullptr) *call = 0;
    auto inst = Find(h);
    return inst ? inst->CreateCall(line, call) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallConnect(SIPX_CALL call, const char* address, SIPX_CONTACT_ID, const void*) override {
    auto inst = ByCall(call);
    return inst ? inst->Connect(call, address) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallAccept(SIPX_CALL call, const void*) override {
    auto inst = ByCall(call);
    return inst ? inst->Accept(call) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallReject(SIPX_CALL call, int32_t statusCode, const char*) override {
    auto inst = ByCall(call);
    return inst ? inst->Reject(call, statusCode) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallAnswer(SIPX_CALL call) override {
    auto inst = ByCall(call);
    return inst ? inst->Answer(call) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallHold(SIPX_CALL call) override {
    auto inst = ByCall(call);
    return inst ? inst->Hold(call, true) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallUnhold(SIPX_CALL call) override {
    auto inst = ByCall(call);
    return inst ? inst->Hold(call, false) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallBlindTransfer(SIPX_CALL call, const char* address) override {
    auto inst = ByCall(call);
    return inst ? inst->Transfer(call, address) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallStartTone(SIPX_CALL call, int32_t toneId, bool local, bool remote) override {
    auto inst = ByCall(call);
    return inst ? inst->StartTone(call, toneId, local, remote) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallStopTone(SIPX_CALL call) override {
    auto inst = ByCall(call);
    return inst ? inst->StopTone(call) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallGetRemoteID(SIPX_CALL call, char* buffer, size_t size) override {
    auto inst = ByCall(call);
    return inst ? inst->RemoteId(call, buffer, size) : kSipxInvalidArgs;
  }
  SIPX_RESULT sipxCallDestroy(SIPX_CALL* call) override {
    if (call == nullptr) return kSipxInvalidArgs;
    const SIPX_CALL h = *call;
    *call = 0;
    auto inst = ByCall(h);
    return inst ? inst->Destroy(h) : kSipxInvalidArgs;
  }

 private:
  static int32_t* Slot(Instance& inst, int32_t output) {
    if (output == kSpeakerOutput) return &inst.speakerVolume;
    if (output == kRingerOutput) return &inst.ringerVolume;
    return nullptr;
  }
  std::shared_ptr<Instance> Find(SIPX_INST h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = instances_.find(h);
    return it != instances_.end() ? it->second : nullptr;
  }
  std::shared_ptr<Instance> ByLine(SIPX_LINE line) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [h, inst] : instances_) {
      if (inst->HasLine(line)) return inst;
    }
    return nullptr;
  }
  std::shared_ptr<Instance> ByCall(SIPX_CALL call) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [h, inst] : instances_) {
      if (inst->HasCall(call)) return inst;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::map<SIPX_INST, std::shared_ptr<Instance>> instances_;
};

}  // namespace

std::unique_ptr<SipUa> CreateSipUa() { return std::make_unique<StackUa>(); }

}  // namespace sipua
