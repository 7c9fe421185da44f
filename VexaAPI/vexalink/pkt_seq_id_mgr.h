// CPktSeqIDMgr: puts the frames of one multicast real-time-monitor stream back in order. A ring of
// 300 slots remembers the recent packet ids; a missing id holds back the ids behind it for the hold
// time and is then given up. Times are seconds of the process clock.
//
// Datagram frame: {int32 packet id, 16-byte stream identifier, int32 frame size (this 24-byte
// head included), data}. Id 1 is a sync frame (30 bytes: head, int32 last id sent, uint16); data
// ids run from 16 to 0x0FFFFFF0 and wrap to 16. All integers little-endian.
#pragma once

#include <cstdint>
#include <memory>

namespace vexacom {

class CPktSeqIDMgr {
 public:
  static constexpr int32_t kSlots = 300;
  static constexpr int32_t kSyncId = 1;
  static constexpr int32_t kFirstDataId = 16;
  static constexpr int32_t kLastDataId = 0x0FFFFFF0;
  static constexpr int32_t kFrameHeadSize = 24;
  static constexpr int32_t kSyncFrameSize = 30;
  static constexpr int32_t kGuidSize = 16;
  // How far (in ids) a frame may lie from the oldest pending slot.
  static constexpr int32_t kMaxDelay = 300;
  // Slots the loss check looks back over.
  static constexpr int32_t kLossWalk = 296;
  static constexpr int32_t kSilenceSeconds = 180;
  static constexpr int32_t kLossWindowSpan = 180;

  enum SlotState : int16_t { kExpected = 1, kDelivered = 2, kMissing = 3, kHeld = 4 };

  // How many leading bytes of a data frame's data (`length` bytes) are whole records. The rest of
  // the frame is dropped, and the frame counted, before the frame is delivered or held: frames are
  // written back to back, and a record cut short at the end of one must not run into the next.
  using FrameDataCheck = int32_t (*)(const uint8_t* data, int32_t length);

  // Without a check every byte of a data frame is delivered.
  explicit CPktSeqIDMgr(FrameDataCheck check = nullptr);
  ~CPktSeqIDMgr();
  CPktSeqIDMgr(const CPktSeqIDMgr&) = delete;
  CPktSeqIDMgr& operator=(const CPktSeqIDMgr&) = delete;

  void Reset();
  // What a socket's set-up adds after the reset: hold time, loss limit in percent, the stream
  // identifier (null: all zero) and the stream filter on.
  void Configure(int32_t holdSeconds, int32_t lossLimit, const uint8_t* guid);

  // Takes one datagram of `length` bytes and writes the frame data that are due, in id order, to
  // `out`; `*capacity` is the room on entry and the bytes written on return. Returns 0.
  int Process(uint8_t* out, const uint8_t* data, int32_t* capacity, int32_t length);
  // Lists up to `*count` missing ids not yet asked for and marks them asked; `*count` becomes the
  // number listed. False when the stream runs badly (too much loss, or silence).
  bool GetLostIds(int32_t* ids, int32_t* count);

  // The id after `id` in the wrapping data-id sequence (the id after 0 is 16).
  static int32_t NextId(int32_t id);
  // Steps from data id `from` forward to data id `to`, modulo the sequence length.
  static int32_t Distance(int32_t from, int32_t to);
  static bool IsDataId(int32_t id) { return id >= kFirstDataId && id <= kLastDataId; }

  // For tests.
  int32_t ReadIndex() const { return read_; }
  int32_t WriteIndex() const { return write_; }
  int32_t SlotId(int32_t index) const { return slots_[index].id; }
  int16_t SlotState(int32_t index) const { return slots_[index].state; }
  int32_t HeldBytes() const;
  // Data frames whose data did not end with a whole record (kept over resets).
  uint64_t CutFrames() const { return cutFrames_; }

 private:
  struct Slot {
    int32_t id = 0;
    int32_t time = 0;
    int16_t state = kExpected;
    std::unique_ptr<uint8_t[]> copy;
    int32_t length = 0;
    uint8_t requested = 0;
  };
  static int32_t Now();
  static int32_t Following(int32_t index) { return (index + 1) % kSlots; }
  void Advance(int32_t id);
  void Hold(Slot& s, const uint8_t* data, int32_t n);
  static void Free(Slot& s);
  void OnSync(int32_t lastId);
  void OnData(int32_t id, uint8_t* out, int32_t* room, const uint8_t* data, int32_t n);
  void Drain(uint8_t* out, int32_t* room);

  const FrameDataCheck check_;
  uint64_t cutFrames_ = 0;
  Slot slots_[kSlots];
  int32_t write_ = 0;
  int32_t read_ = 0;
  int32_t holdSeconds_ = 0x0FFFFFFF;
  int32_t lastReceipt_ = 0;
  int32_t scanFloor_ = 0;
  int32_t lossLimit_ = 0;
  int32_t lossWindowStart_ = 30;
  uint8_t guid_[kGuidSize] = {};
  bool filter_ = false;
};

}  // namespace vexacom
