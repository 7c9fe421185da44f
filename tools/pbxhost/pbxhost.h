// A PBX host: plays the PBX server that loads Selkar.so. It prepares the provider's settings store
// and data root, loads the library, creates the control, advises its event sink, walks the board,
// spans and channels, prints every event record on one line and lets a policy worker react to
// the records (acknowledge phone registrations, answer incoming calls, release on hang-up).
//
// Threads: the sink only copies each record into the event store and returns (the provider calls
// it on its own threads and may hold its locks); the worker thread takes the records from the
// store, prints them and lets the policy decide. Registrations are acknowledged on the worker;
// answers and releases, which wait for the peer, run in each channel's own order beside those of
// other channels (ChannelWork), so that one silent peer holds up no other call. The library is
// never unloaded: the provider's threads last until the process ends.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "selkar/vexasp.h"

namespace pbxhost {

// Device-specific data ids the host sends to the board.
constexpr uint32_t kSipRegAckId = 10001;  // the answer to a phone registration (16 bytes)

// A phone account: the digest user name is the extension it registers (or "ext" and the
// extension), with its password.
struct User {
  std::string name;
  std::string password;
};

// Where phones register, as the provider challenges them: its SIP address is the realm and the
// host of the digest URI ("0.0.0.0": any address of this machine), at one of these ports.
struct Registrar {
  std::string address;
  std::vector<uint16_t> ports;
};

// A PSTN trunk account the host hands the provider in its PSTN trunk table.
struct PstnAccount {
  std::string user;
  std::string password;
  uint32_t server = 0;  // IPv4, network order
  int32_t period = 60;  // seconds between registrations
};

// A phone the host assigns to an extension channel itself (no registration): extension channel i
// serves the i-th phone of the list.
struct StaticPhone {
  std::string ext;
  uint32_t addr = 0;  // IPv4, network order
  uint16_t port = 5060;
  bool infoCall = false;  // the phone takes INFO control messages (SupportInfoCall)
};

struct HostOptions {
  std::string library;      // the provider's shared object
  std::string dataRoot;     // empty: keep the data root of the environment
  std::string registryDir;  // empty: keep the settings store of the environment
  std::string bindAddr = "127.0.0.1";
  uint16_t port = 5060;    // SIP over UDP and TCP
  uint16_t port2 = 10060;  // the second UDP port
  bool trace = false;      // the provider's trace (TraceLevel 2)
  int32_t logicalId = 1;   // the board's logical id
  uint32_t seconds = 0;    // the program serves this long; 0: until SIGINT or SIGTERM
  // A saved call context (728 bytes, as a channel's call-context query gives it): the program's
  // extension channel 0 takes the call over once started and hangs it up when the program stops.
  std::string takeOver;
  std::vector<User> users;  // phones allowed to register, with their passwords
  std::vector<PstnAccount> pstn;  // accounts of the PSTN trunks 0, 1, ... (the board gets as many)
  std::vector<StaticPhone> phones;  // extension channels 0, 1, ... served without registration
};

// Reads the program's arguments. False with a message for an unknown or malformed argument.
// --users-file and --pstn-file read one --user or --pstn value per line (blank lines and lines
// beginning with '#' skipped) from a file that only its owner may read.
bool ParseOptions(const std::vector<std::string>& args, HostOptions& out, std::string& error);
std::string Usage();

// Points the provider at the data root, settings store and SIP addresses of `options` (through
// the environment the provider reads), creates the folders and writes the trace setting.
bool PrepareEnvironment(const HostOptions& options, std::string& error);
// Writes a DWORD setting of the provider (its settings key in the prepared settings store), such
// as "UserAgentFilter" 0 to let any peer's calls take the SIP trunks (taken at the host's start,
// or at once with PbxHost::ApplyUserAgentSetting).
bool WriteSetting(const char* name, uint32_t value);

// ---- Records, read at their byte offsets ----
int32_t ReadWord(const uint8_t* record, size_t offset);
// A text field of `size` bytes that need not be terminated.
std::string ReadText(const uint8_t* record, size_t offset, size_t size);
// A UTF-16 field of `chars` characters with its 16-bit length at `lengthOffset`, as UTF-8.
std::string ReadWideText(const uint8_t* record, size_t offset, size_t chars, size_t lengthOffset);
// One readable line for a record.
std::string DescribeEvent(const uint8_t* record);
// One line for the board information record, a span's, a channel's.
std::string DescribeBoardInfo(const uint8_t* info);
std::string DescribeSpanInfo(const uint8_t* info);
std::string DescribeChannelInfo(const uint8_t* info, const int32_t config[4], int32_t resourceId);

// The tables the host pushes after the walk: every channel of a span gets an entry (numbered from
// 0); the PSTN trunks take the accounts in order, the others stay disabled.
std::vector<uint8_t> MakeIpRestrictionBlob();
std::vector<uint8_t> MakeExtChanBlob(int32_t channels, const std::vector<StaticPhone>& phones = {});
std::vector<uint8_t> MakePstnTrkBlob(int32_t trunks, const std::vector<PstnAccount>& accounts);
// The address ranges: no public address, no range.
std::vector<uint8_t> MakeIpRangeBlob();

struct ReceivedEvent {
  std::array<uint8_t, sizeof(sSPEvent)> bytes;
  uint64_t ms;   // process clock when it arrived
  uint64_t us;   // the steady clock when it arrived, in microseconds (for measurements)
  uint32_t tid;  // the provider's thread that sent it
  int32_t Class() const { return ReadWord(bytes.data(), 32); }
  int32_t Value() const { return ReadWord(bytes.data(), 36); }
};

// The records received, in order, numbered from 0 across the host's life. A record is kept until
// the worker has handled it and `keep` newer ones have arrived, so that a host that runs for
// days holds a bounded number of them; an index dropped that way is out of range for At.
class EventStore {
 public:
  static constexpr size_t kDefaultKeep = 4096;
  explicit EventStore(size_t keep = kDefaultKeep) : keep_(keep) {}
  void Add(const ReceivedEvent& event);
  // The first record at or after `from` that `match` accepts, waiting up to `timeoutMs`; its
  // index, or -1.
  int64_t Expect(const std::function<bool(const ReceivedEvent&)>& match, uint32_t timeoutMs, size_t from = 0);
  // Waits up to `timeoutMs` for the record at `index`; false at the time-out or after Wake.
  bool WaitFor(size_t index, uint32_t timeoutMs);
  ReceivedEvent At(size_t index);
  // The number of records received so far (the index the next one gets).
  size_t Size();
  // The worker has handled every record before `index`.
  void Handled(size_t index);
  // The worker's read: the record at `index`, all records before it handled; false when the
  // record is not kept.
  bool Take(size_t index, ReceivedEvent& out);
  // Ends the waits under way, and every later one until Rearm.
  void Wake();
  void Rearm();

 private:
  void Trim();
  ReceivedEvent& Slot(size_t index) { return ring_[(head_ + index - base_) % ring_.size()]; }
  std::mutex mu_;
  std::condition_variable cv_;
  // A ring that grows only while more records are kept than it holds: Add (on the provider's
  // SIP thread, under the lock) allocates nothing once the host runs steadily.
  std::vector<ReceivedEvent> ring_;
  size_t head_ = 0;     // the slot of the record at base_
  size_t count_ = 0;    // records kept
  const size_t keep_;
  size_t base_ = 0;     // the index of the oldest record kept
  size_t handled_ = 0;  // records before it are handled
  int32_t waiters_ = 0; // threads waiting on cv_: Add wakes nobody when there are none
  std::atomic<size_t> size_{0};  // base_ + count_, read without the lock
  // The time between the last two records (their arrival, ReceivedEvent::us): WaitFor looks for
  // the next one a moment before it sleeps only while records come that close together.
  uint64_t lastUs_ = 0;
  std::atomic<uint64_t> gapUs_{UINT64_MAX};
  bool woken_ = false;
};

// The server's sink: OnEvent copies the record into the store and returns `result` (or throws);
// entries 4 and 5 map a logical id to id + eventIdOffset and id + infoIdOffset.
class HostSink : public IVexaSPEventSink {
 public:
  explicit HostSink(EventStore& store) : store_(store) {}
  HRESULT OnEvent(sSPEvent* record) override;
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT SinkMapBoardId(int32_t logicalId, int32_t* mappedId) override;
  HRESULT SinkMapBoardId2(int32_t logicalId, int32_t* mappedId) override;

  std::atomic<HRESULT> result{S_OK};
  std::atomic<bool> throwOnEvent{false};
  std::atomic<int32_t> eventIdOffset{100};
  std::atomic<int32_t> infoIdOffset{200};

 private:
  EventStore& store_;
};

// Runs the jobs posted for each channel one at a time, in the order they were posted, and the
// jobs of different channels side by side: a job that waits for a peer (an answer waits up to 5 s
// for the caller's ACK, a release up to 5 s for the answer to its BYE) holds up its own channel
// only. A channel with work is handed to a thread that waits for one (the one that began waiting
// last, whose memory is still warm), or to a new thread when none waits: never more threads than
// channels with work at once. A thread left without work for kIdleMs ends, down to kKeepThreads.
class ChannelWork {
 public:
  static constexpr uint32_t kIdleMs = 10000;
  static constexpr size_t kKeepThreads = 4;

  ChannelWork() = default;
  ~ChannelWork() { Stop(); }
  ChannelWork(const ChannelWork&) = delete;
  ChannelWork& operator=(const ChannelWork&) = delete;

  // Queues `job` for `channel`; dropped while Stop runs.
  void Post(uint64_t channel, std::function<void()> job);
  // Waits until no job is queued or under way.
  void Drain();
  // Drops the jobs that have not begun, waits for those under way and ends the threads. Jobs
  // posted afterwards start threads again.
  void Stop();
  // Threads running now (for tests).
  size_t Threads();

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    bool taken = false;  // ready, handed to a thread or run by one
  };
  struct Worker {
    // A channel was handed over, or Stop began; shared with a Dispatch that wakes the thread
    // after leaving the lock, when the thread may have ended.
    std::shared_ptr<std::condition_variable> wake = std::make_shared<std::condition_variable>();
    Lane* lane = nullptr;          // the channel handed over
    std::list<Worker>::iterator self;
    std::thread thread;
  };
  void Run(Worker* me);
  // Hands the ready channels to the waiting threads, the last one to wait first, and starts a
  // thread when channels are left and none is starting. Leaves the lock for a moment to wake each
  // thread it hands a channel to.
  void Dispatch(std::unique_lock<std::mutex>& g);
  // Joins the threads that have ended (outside the lock).
  void Reap(std::unique_lock<std::mutex>& g);

  std::mutex mu_;
  std::condition_variable done_;  // a channel's work ended, or a thread did
  std::unordered_map<uint64_t, Lane> lanes_;  // one per channel that ever had work
  std::deque<Lane*> ready_;                   // channels with work and no thread yet
  std::list<Worker> workers_;
  std::list<Worker> ended_;       // threads that have left Run, to be joined
  std::vector<Worker*> idle_;     // threads waiting for a channel, in the order they began
  size_t starting_ = 0;           // threads started that have not yet looked for a channel
  size_t taken_ = 0;              // channels ready, handed over or being run
  bool stopping_ = false;
};

// What a policy may ask of the server.
class Actions {
 public:
  virtual ~Actions() = default;
  virtual void AckRegistration(int32_t callId, bool accept) = 0;
  virtual void Answer(int32_t span, int32_t channel) = 0;
  virtual void Release(int32_t span, int32_t channel) = 0;
  virtual void Print(const std::string& line) = 0;
};

// How the server reacts to records; runs on the worker thread.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual void OnEvent(const uint8_t* record, Actions& actions) = 0;
};

// Accepts a phone's registration only when its digest user is the extension it registers
// ("ext" and the extension also does), that user is listed, the realm and the URI name the
// registrar and the digest answer matches the user's password; refuses every other. Answers every
// incoming call, and releases a channel whose call ended (ONHOOK, RELEASE, REJECTED,
// RING_NO_ANSWER).
class DefaultPolicy : public Policy {
 public:
  DefaultPolicy(std::vector<User> users, Registrar registrar)
      : users_(std::move(users)), registrar_(std::move(registrar)) {}
  void OnEvent(const uint8_t* record, Actions& actions) override;

 private:
  bool Accepts(const uint8_t* record) const;

  std::vector<User> users_;
  Registrar registrar_;
};

// The digest answer (RFC 2617) in lower-case hex: MD5(HA1:nonce:HA2), or with `qop`
// MD5(HA1:nonce:nc:cnonce:qop:HA2), where HA1 = MD5(user:realm:password) and HA2 = MD5(method:uri).
std::string DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& method, const std::string& uri, const std::string& nonce,
                           const std::string& nc = "", const std::string& cnonce = "", const std::string& qop = "");

class PbxHost : public Actions {
 public:
  PbxHost();
  ~PbxHost() override;
  PbxHost(const PbxHost&) = delete;
  PbxHost& operator=(const PbxHost&) = delete;

  // Loads the library, creates the control, sets the machine's time-zone bias, advises the sink,
  // walks the board, spans and channels and starts the worker. The environment must be prepared.
  // A control without a board (its SIP ports could not be opened) fails the start with its error
  // text. A board with fewer PSTN trunks than accounts is given as many, and the control is made
  // again.
  bool Start(const HostOptions& options, std::string& error);
  // Has the board take the "UserAgentFilter" setting as it stands (the provider reads it only
  // when asked); done with the configuration at start.
  void ApplyUserAgentSetting();
  // Asks each PSTN trunk with an account for a fresh registration (GetStatus with 5, up to 5 s
  // each) and prints its status.
  void RegisterTrunks();
  // Stops the worker and the answers and releases not yet begun (those under way end first),
  // releases every channel with a call side by side (its phone or peer gets the BYE or the
  // decline), unadvises the sink and releases the control (the library stays loaded).
  void Stop();

  // Replaces the policy (before or after Start).
  void SetPolicy(std::unique_ptr<Policy> policy);
  // Where the host's lines go (standard output by default).
  void SetOutput(std::function<void(const std::string&)> output);

  EventStore& events() { return events_; }
  HostSink& sink() { return sink_; }
  IVexaSP* control() const { return sp_; }
  IVexaSPNotify* notify() const { return notify_; }
  IVexaSPBoard* board() const { return board_; }
  int32_t cookie() const { return cookie_; }
  PFN_CreateSPObject create() const { return create_; }
  PFN_ReleaseSPObject release() const { return release_; }

  // Loads the library and binds its exports, once per process.
  static bool Load(const std::string& path, PFN_CreateSPObject* create, PFN_ReleaseSPObject* release,
                   std::string& error);

  // The channel the walk found, or null.
  IVexaSPChannel* Channel(int32_t span, int32_t channel);

  void AckRegistration(int32_t callId, bool accept) override;
  // Answer and Release return at once: the channel's call is answered (or released) on the
  // channel's turn of ChannelWork. An answer that fails (the caller did not acknowledge the 200
  // within the provider's 5 s) releases the call, as the server ends a call it could not connect.
  void Answer(int32_t span, int32_t channel) override;
  void Release(int32_t span, int32_t channel) override;
  void Print(const std::string& line) override;
  // Waits until the answers and releases asked so far have been done (for tests).
  void Settle() { work_.Drain(); }

 private:
  // Creates the control, advises the sink and walks it; false with `error` when it has no board.
  bool OpenControl(const HostOptions& options, std::string& error);
  // Unadvises the sink and releases the control.
  void CloseControl();
  void Walk(int32_t logicalId);
  // The server's configuration: the three tables, then the address ranges (which opens the
  // extension-channel table for phone registrations).
  void PushConfiguration(const HostOptions& options);
  // Handles the records from index `first` on.
  void Work(size_t first);

  EventStore events_;
  HostSink sink_{events_};
  PFN_CreateSPObject create_ = nullptr;
  PFN_ReleaseSPObject release_ = nullptr;
  IVexaSP* sp_ = nullptr;
  IVexaSPNotify* notify_ = nullptr;
  IVexaSPBoard* board_ = nullptr;
  std::vector<IVexaSPSpan*> spans_;
  int32_t spanChannels_[3] = {};
  std::map<std::pair<int32_t, int32_t>, IVexaSPChannel*> channels_;
  int32_t cookie_ = 0;
  std::vector<PstnAccount> pstn_;

  std::mutex policyMu_;
  std::unique_ptr<Policy> policy_;
  std::mutex outputMu_;
  std::function<void(const std::string&)> output_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  ChannelWork work_;
};

}  // namespace pbxhost
