// CVMManager: the session's voice-mail service. One connection to the voice-mail server through
// Festra (CFestraWrapper); the messages of the own mailbox and of watched workgroup mailboxes,
// handed out as VMInfo objects; delete, mark saved, forward; playing a message on the handset
// (the server plays it on the own line) or on the PC (CRealPlayer), and saving it as a WAVE file.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VexaComLib.h"
#include "com_object.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "session/session_records.h"
#include "voicemail/festra_wrapper.h"
#include "voicemail/real_player.h"
#include "voicemail/vm_info.h"

namespace vexacom {

class CASession;

// What the manager asks of its session.
class VMSessionServices {
 public:
  virtual ~VMSessionServices() = default;
  virtual void NotifyServiceState(int32_t state) = 0;
  virtual void NotifyUpdate(int32_t count) = 0;
  virtual HRESULT NotifyCommandResult(int32_t type, int32_t state, const std::string& fileName,
                                      const std::string& extension, int32_t value) = 0;
  virtual void UpdateMwi(const std::string& extension) = 0;
  virtual int32_t OwnLineState() = 0;
  virtual int32_t FindLinePadByNumber(const std::string& number) = 0;
  virtual HRESULT SendVm(const std::string& path, bool addNote, const DistributionListEntry& entry, int32_t pad) = 0;
  // The softphone runs in this process.
  virtual bool HasSoftphone() = 0;
  virtual void SetAutoAnswer(bool on) = 0;
  struct LineInfo {
    bool exists = false;
    int32_t type = 0;
    bool vmAccess = false;  // EnableAGAccessWGVM, refreshed from the server for a workgroup
    std::string number;
  };
  virtual LineInfo Line(int32_t pad, bool refreshWorkgroup) = 0;
  virtual HRESULT PlayFile(int32_t method, int32_t mediaType, const char* cutOff, const char* path) = 0;
  virtual HRESULT SimChars(const char* keys) = 0;
};

// The services of a CASession (a reference on it is kept).
std::unique_ptr<VMSessionServices> MakeSessionVMServices(CASession* session);
// The session's voice-mail manager, through which a line's PLAY_STOP or PLAY_FAILED state moves a
// handset play on; a manager leaves at its final release.
void SetSessionVoiceMailManager(const CASession* session, class CVMManager* manager);
void ClearSessionVoiceMailManager(CVMManager* manager);
bool VoiceMailPlayNext(const CASession* session);
// This thread runs one of the voice-mail connection's events, or one waits for it: the one
// connection a process has is busy until the event has returned.
bool WithinVoiceMailEvent();
// Makes GetServiceObj(A_SERVICE_VMMANAGER) make a manager.
void RegisterVoiceMailService();

// What Festra's callbacks reach a manager through. It outlives the manager while a callback holds
// it, so that a callback that lets go of the manager (a client releasing it from within an event)
// still finds its count; the manager goes only once no callback runs inside it, but from within
// one (on the receive thread, or on a thread the receive thread waits for), whose callbacks touch
// nothing of the manager after their last call out.
struct VMCallbackGate {
  std::mutex mu;
  std::condition_variable cv;
  class CVMManager* owner = nullptr;  // null once the manager has gone
  int running = 0;                    // callbacks inside the manager now
  int held = 0;                       // data blocks Festra holds until their last report
};

struct VMManagerTimings {
  uint32_t handsetStopMs = 5000;  // StopVoiceMail waits for the line to finish playing
  // A transfer that was stopped keeps Festra's one place until the server answers the cancel; the
  // next transfer waits this long for that.
  uint32_t previousTransferMs = 1000;
  // A connection still being ended when a manager connects (the last one let go of within one of
  // its events) goes first; the new manager waits this long for it.
  uint32_t previousConnectionMs = 10000;
  uint32_t watchListPauseMs = 100;
  RealPlayerTimings player;
};

class CVMManager : public platform::com::ObjectRoot<platform::com::DispatchImpl<IVMManager>,
                                                    platform::com::SupportErrorInfo<IVMManager>>,
                   public RealPlayerOwner {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease();
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }
  ~CVMManager();

  // Connects to the server; true when the connection was started. `festraDirectory` empty: the
  // folder of this library.
  bool Init(std::unique_ptr<VMSessionServices> services, const std::string& server, int32_t port,
            const std::string& extension, const std::string& festraDirectory = "",
            VMManagerTimings timings = {});
  // A line reported PLAY_STOP or PLAY_FAILED: the next voice file of a handset play.
  bool PlayNext();
  bool IsAvailable(int32_t action);

  HRESULT get_ExtNumber(BSTR* pVal) override;
  HRESULT get_VMMember(VARIANT* pVal) override;
  HRESULT EnumVM(IEnumVM** ppEnum) override;
  HRESULT SaveData(IVMInfo* pVMInfo, BSTR bstrSaveFileName) override;
  HRESULT Delete(IVMInfo* pVMInfo) override;
  HRESULT ChangeTypeToSaved(IVMInfo* pVMInfo) override;
  HRESULT Play(IVMInfo* pVMInfo) override { return PlayEx(pVMInfo, nullptr); }
  HRESULT Stop() override;
  HRESULT SetExtNumber(BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT Forward(IVMInfo* pVMInfo, VARIANT_BOOL bIsAddNote, IADistributeListEntry* pVal) override;
  HRESULT get_PlayerType(A_VM_PLAYER_TYPE* pVal) override;
  HRESULT put_PlayerType(A_VM_PLAYER_TYPE newVal) override;
  HRESULT Rewind() override { return Wind(true); }
  HRESULT FastForward() override { return Wind(false); }
  HRESULT IsAvailableAction(A_VM_ACTION_TYPE nActionType, VARIANT_BOOL* pVal) override;
  HRESULT PlayEx(IVMInfo* pVMInfo, BSTR bstrSaveFileName) override;
  HRESULT get_VMServerIPAddr(BSTR* pVal) override;
  HRESULT GetVMMonitorWGList(IAVMMonitorWGList** ppVMMonitorList) override;
  HRESULT SetVMMonitorWGList(IAVMMonitorWGList* pVMMonitorList) override;

  // The process exits: a save under way is cut short and its file removed, without a report.
  static void CutShortAtExit(VMCallbackGate& gate);

  // For tests: the records in list order.
  std::vector<VMMessageRecord> Messages();

 private:
  // One transfer of message audio; Festra holds the block from MsgData to its end or stop report.
  struct Transfer {
    VMIFDataBlock block{};
    std::shared_ptr<VMCallbackGate> gate;  // the owner's
    bool save = false;          // SaveData (command type 1) rather than playing
    std::string fileName;       // the message
    std::string saveFileName;   // empty: the audio goes to the player
    uint64_t fileLimit = 0;  // the most the file may hold, from the length the message was listed with
    int32_t phase = 1;
    bool registered = true;  // Festra holds the block (until its last report begins); under xferMu_
    // The save file, written on Festra's receive thread and removed by whoever gives the transfer
    // up; the members below are guarded by fileMu (taken after xferMu_, never before it).
    std::mutex fileMu;
    FILE* file = nullptr;
    bool created = false;    // this transfer opened the file
    uint64_t written = 0;
    bool failed = false;   // the file could not take the audio: reported, the rest is not
    bool givenUp = false;  // stopped or the manager ends: reported, nothing more is written
    int folder = -1;       // the folder holding the save file, while it is open
    std::string leaf;      // the save file's name in that folder
    ~Transfer();
    // Closes the file, and removes the save file this transfer opened, through its folder.
    void RemoveSaveFile();
  };
  // A thread of the manager's own (deleting a message, a handset play); joined before it goes.
  struct Worker {
    std::thread thread;
    bool done = false;  // its work has returned; under xferMu_
  };
  static_assert(offsetof(Transfer, block) == 0);

  static uint32_t RegisterManager(std::shared_ptr<VMCallbackGate> gate);
  static void UnregisterManager(uint32_t id);
  static std::shared_ptr<VMCallbackGate> GateOf(uint32_t id);
  static void StateCallback(void* blockOrNumber);
  static void ListCallback(const char* text, int32_t length, VMIFListBlock* block);
  static void DataCallback(const uint8_t* data, int32_t length, VMIFDataBlock* block);
  void OnConnectionState(const VMIFConnectBlock* block);
  void OnListEntry(const char* text, int32_t length, VMIFListBlock* block);
  void OnData(Transfer* t, const uint8_t* data, int32_t length);
  // Writes converted audio to the transfer's file; false when the file would hold more than its
  // limit or the write fails. With the file's lock, as the two below.
  bool WriteFile(Transfer* t, const std::vector<uint8_t>& out);
  // Finishes the transfer's file (its header, cut to what was written) and closes it; false when
  // any of that fails.
  bool FinishFile(Transfer* t);
  // A file that could not take the audio: closed and removed; the transfer's later reports are not
  // passed on. The caller tells the client with an error.
  void DiscardFile(Transfer* t);
  // The current transfer stops being the manager's at once: Festra is asked to cancel it, its save
  // file is removed and the client hears that it stopped. Festra keeps the block until its last
  // report, which then lets it go and tells nothing more.
  void GiveUpTransfer();
  // What a stop tells the client.
  struct StopReport {
    bool tell = false;
    int32_t type = 0;
    std::string name;
  };
  // GiveUpTransfer without its report to the client, which is left to the caller; false when
  // there was no transfer.
  bool LetGoOfTransfer(StopReport* report);
  void TellStop(const StopReport& report);
  // What a transfer puts into the player, while it is the current one; a stop's end of the
  // transfer and of the player comes either before or after it, never between.
  void IntoPlayer(Transfer* t, const std::function<void()>& act);
  bool Convert(Transfer* t, const uint8_t* data, int32_t length, std::vector<uint8_t>* out);
  // Festra's last report of the transfer: it goes. Nothing of it is used afterwards.
  void EndTransfer(Transfer* t);
  // Tells the client the transfer's last state (none when negative), then lets the transfer go
  // and, when asked, refreshes the message-waiting state.
  void LastReport(Transfer* t, int32_t state, bool updateMwi);
  void RemoveMessages(const std::string* extension);
  void Notify(int32_t state);
  void UpdateMwi();
  HRESULT FireVMCmdResult(int32_t type, int32_t state, const std::string* fileName, const std::string* extension,
                          int32_t value);
  // The manager's own record of the message the client names; false for a message it does not
  // list or a name that could leave the mailbox's folders.
  bool FindMessage(IVMInfo* info, VMMessageRecord* out);
  std::string MailboxPath(const std::string& extension, const char* folder, const std::string& file);
  void StartPlay(const VMMessageRecord& message, const std::string& saveFileName);
  bool StartTransfer(std::unique_ptr<Transfer> t, const std::string& extension);
  bool StopVoiceMail(bool skip);
  // The handset play still waiting for its voice files will not play; false when there is none.
  bool GiveUpWaitingHandsetPlay();
  // A handset play: asks for the message's voice files and sends the first to the line, unless a
  // later play, a stop or the manager's end came meanwhile.
  void HandsetPlay(uint64_t play, const std::string& file, const std::string& extension);
  // Starts a worker (with xferMu_ held); workers that have ended are joined first.
  void StartWorker(std::function<void()> work);
  HRESULT Wind(bool back);
  // Waits for the workers to end (running this thread's apartment meanwhile) and joins them.
  void JoinWorkers();
  // Ends the manager's threads, transfers, connection and player, once; from FinalRelease, while
  // the object is still whole for the calls those threads make into it to their end. A transfer
  // under way is given up at once and ends as stopped.
  void EndWork();
  // Ends the connection (which also ends a path request waiting for its answer); Festra's receive
  // thread makes its last reports meanwhile, which this thread's apartment runs when they are
  // calls into it. From within one of Festra's callbacks the end is left to a thread of its own,
  // which ends the connection once the callback has returned.
  void CloseConnection(bool withinCallback);
  // Waits until no callback runs inside the manager and Festra holds none of its blocks, then
  // shuts the gate; from within a callback it shuts it at once.
  void ShutGate(bool withinCallback);

  void OnPlayState(int32_t kind, int32_t state) override;
  void OnPlayNext() override;

  Conventions conventions_{"VMManager"};
  std::recursive_mutex lock_;  // the manager lock
  // The player's use by the current transfer and by a stop (the stop's own reports may come back
  // on its thread, hence recursive); taken before xferMu_.
  std::recursive_mutex playerMu_;
  // Shared with the calls out to it in progress: a client may let go of the manager inside one.
  std::shared_ptr<VMSessionServices> services_;
  std::shared_ptr<VMCallbackGate> gate_ = std::make_shared<VMCallbackGate>();
  VMManagerTimings timings_;
  std::string server_;
  std::string extension_;
  VMIFListBlock listBlock_{};
  uint32_t selfId_ = 0;
  uint32_t dataCallbackId_ = 0;  // DataCallback in Festra's id table
  std::unique_ptr<CRealPlayer> player_;
  std::shared_ptr<CFestraWrapper> wrapper_;  // shared with a connection's end left to its own thread
  std::atomic<int32_t> mailboxState_{0};
  std::atomic<int32_t> playerType_{0};
  std::string postOfficeRoot_;  // guarded by msgMu_
  std::string currentMessageId_;

  std::mutex msgMu_;  // the message list and the post-office root
  std::vector<VMMessageRecord> messages_;
  std::vector<VMMessageRecord> pendingList_;  // the list being received (Festra's receive thread only)

  std::mutex watchMu_;
  std::map<int32_t, bool> watch_;

  // Transfers, the play queue and the worker threads; never held while calling Festra.
  std::mutex xferMu_;
  std::condition_variable xferCv_;
  Transfer* current_ = nullptr;
  std::vector<std::unique_ptr<Transfer>> transfers_;  // registered with Festra until their last report
  bool transferActive_ = false;
  std::vector<std::string> playQueue_;
  std::string playFileName_;
  std::string playExtension_;
  uint64_t handsetPlay_ = 0;  // the handset play that may still start: later ones, stops and the end count it up
  uint64_t handsetWaiting_ = 0;  // the handset play still waiting for its voice files (0: none)
  std::mutex handsetPathMu_;     // the handset plays' path requests, one at a time
  bool linePlayFinished_ = true;
  bool deleting_ = false;
  bool workEnded_ = false;  // EndWork has run (the releasing thread's own)
  std::list<Worker> workers_;
};

}  // namespace vexacom
