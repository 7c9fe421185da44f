// A scriptable stand-in for the SDK objects the toolbar calls: access, session, own line, calls,
// call control, extension configuration and the event objects. Every call is recorded with its
// arguments; a failure can be set for any recorded name; events reach the advised sinks on a
// thread of their own, as the SDK's firing threads do.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "sdk_stubs.h"

namespace agenttest {

namespace com = platform::com;

struct FakeCallData {
  int32_t pad = 0;
  int32_t sessionId = 0;
  int32_t state = 0;
  int32_t direction = 1;
  std::string otherNum;
  std::string aniNum;
  int32_t otherPad = 0;
  std::string workgroup;
  std::string outboundWgp;
};

// A line the session's enumeration lists (the own line too when added here).
struct FakeLineData {
  int32_t pad = 0;
  std::string number;
  std::string firstName;
  std::string lastName;
  int32_t state = 0;
};

class FakeSdk;

// Voice mail and trunks of the fake.
struct FakeVoiceMail {
  std::string caller;
  int32_t type = 2;
  double time = 0;  // a date value
  int32_t duration = 0;
  bool external = false;
  int32_t attachments = 0;
  float size = 0.001f;  // IVMInfo Size: millions of bytes of audio
};

struct FakeTrunk {
  // A trunk whose line has an active call when `ani` is not empty.
  FakeTrunk(int32_t pad = 0, std::string port = "", std::string number = "", int32_t state = 0, std::string ani = "",
            std::string dnis = "")
      : pad(pad), port(std::move(port)), number(std::move(number)), state(state), ani(std::move(ani)),
        dnis(std::move(dnis)) {}
  int32_t pad;
  std::string port;
  std::string number;
  int32_t state;
  std::string ani;
  std::string dnis;
};

class FakeCall : public com::ObjectRoot<com::DispatchImpl<IACallStub>> {
 public:
  void Init(FakeSdk* sdk, int32_t pad) { sdk_ = sdk, pad_ = pad; }
  HRESULT get_SessionID(LONG* v) override;
  HRESULT get_State(A_CALL_STATE* v) override;
  HRESULT get_Direction(A_CALL_TYPE_DIRECTION* v) override;
  HRESULT get_OtherNum(BSTR* v) override;
  HRESULT get_ANINum(BSTR* v) override;
  HRESULT get_OtherPad(LONG* v) override;
  HRESULT get_WorkgroupNum(BSTR* v) override;
  HRESULT get_OutboundWgp(BSTR* v) override;
  int32_t Pad() const { return pad_; }

 private:
  FakeSdk* sdk_ = nullptr;
  int32_t pad_ = 0;
};

class FakeSdk {
 public:
  FakeSdk();
  ~FakeSdk();

  // The access factory to install.
  HRESULT CreateAccess(IAAccess** access);

  // Script.
  void Fail(const std::string& name, HRESULT hr);
  void SetOwn(int32_t pad, const std::string& number) { ownPad_ = pad, ownNumber_ = number; }
  void AddKnownLine(const std::string& number) { known_.push_back(number); }
  void SetLineState(int32_t state);
  void SetDnd(bool on) { dnd_ = on; }
  bool Dnd() const { return dnd_; }
  // A call of the own line; `active` makes it the line's active call.
  void SetCall(const FakeCallData& call, bool active = true);
  void SetCallState(int32_t pad, int32_t state);
  void SetActive(int32_t pad);  // 0: none
  void SetExtraData(const std::string& ivr, const std::string& user) { ivr_ = ivr, user_ = user; }

  // Voice mail: the manager's messages (service 5 exists only after this); calls are recorded
  // with the message's caller ("Play(301)", "SaveData(301,/tmp/x)", "Forward(301,-1,[3:202])").
  void SetVoiceMail(const std::vector<FakeVoiceMail>& messages);
  std::vector<FakeVoiceMail> VoiceMail() const;
  // Trunks: lines of type 2 (EnumLine), their lines (FindLineFromPad) and calls.
  void SetTrunks(const std::vector<FakeTrunk>& trunks);
  FakeTrunk Trunk(int32_t pad) const;
  // What AMonitorEntries and ADistributeListEntry make when a test registers them as classes
  // ("CreateMonitorEntries" and "CreateDistributeEntry" fail on request).
  HRESULT CreateMonitorEntries(REFIID iid, void** out);
  HRESULT CreateDistributeEntry(REFIID iid, void** out);
  // The session's line list: EnumLine lists these in order ("EnumLine" fails on request).
  void AddLine(const FakeLineData& line);
  void ClearLines();
  HRESULT EnumLines(IEnumLine** out);
  FakeLineData LineData(int32_t pad) const;

  // Events, each from a new thread that ends before the call returns.
  void FireLine(int32_t pad, int32_t cur, int32_t prev);
  void FireCall(int32_t linePad, int32_t callPad, int32_t cur, int32_t prev);
  void FireType(int32_t type, IDispatch* object = nullptr);
  // A voice-mail command result (A_VM_CMD_RESULT_EVENT) of `type` and `state` for `file`.
  void FireVMResult(int32_t type, int32_t state, const std::string& file);
  // Fires `count` line events of `pad` (alternating states) on the calling thread.
  void FireLinesHere(int32_t pad, int count);

  // What was called, in order ("Dial(F)", "LogoutWG(3000,8)", ...), and those starting with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix = "") const;
  void ClearCalls();
  int32_t Filter() const { return filter_; }
  size_t Sinks() const;
  bool Connected() const { return connected_; }

  // For the fake objects.
  void Record(const std::string& call);
  HRESULT Result(const std::string& name) const;
  FakeCallData CallData(int32_t pad) const;
  std::recursive_mutex& Mu() const { return mu_; }
  HRESULT ServeVMManager(IDispatch** out);
  HRESULT EnumTrunks(IEnumLine** out);
  HRESULT TrunkLine(LONG pad, IALine** out);
  HRESULT PutMonitorEntries(IAMonitorEntries* entries);

  class Session;
  class Access;
  class Line;
  class CallControl;
  class ExtConfig;
  class Feature;
  class VMManager;
  class MonitorEntries;
  class DistributeEntry;

 private:
  friend class Session;
  friend class Line;
  friend class Access;
  friend class CallControl;
  friend class ExtConfig;
  friend class Feature;
  void Deliver(int32_t type, IDispatch* object);

  mutable std::recursive_mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, HRESULT> failures_;
  int32_t ownPad_ = 100;
  std::string ownNumber_ = "201";
  std::vector<std::string> known_;
  int32_t lineState_ = 0;
  bool dnd_ = false;
  std::map<int32_t, FakeCallData> callData_;
  std::map<int32_t, com::ComPtr<com::ComObject<FakeCall>>> callObjects_;
  int32_t active_ = 0;
  std::string ivr_, user_;
  int32_t filter_ = 0;
  bool connected_ = false;
  com::ComPtr<IUnknown> session_;
  com::ConnectionPoint* point_ = nullptr;
  // Voice mail and trunks.
  bool vmManager_ = false;
  std::vector<FakeVoiceMail> voiceMail_;
  std::map<int32_t, FakeTrunk> trunks_;
  // the session's line list
  std::vector<FakeLineData> lines_;
};

}  // namespace agenttest
