/*
 * Puts the data frames of one datagram stream back in packet-id order through a 300-slot ring.
 * Pending slots run from read_ up to write_, and once the ring has started, the slot at write_
 * holds the next expected id. Process splits a datagram into frames. Sync frames go to OnSync,
 * which marks skipped ids missing. Data frames go to OnData, which delivers them in order, holds a
 * copy, or opens gaps; Drain then releases whatever has become due. GetLostIds reads the same ring
 * to judge loss and list ids to request again. The constructor resets the ring, and Configure then
 * sets the hold time, loss limit and stream filter.
 */
#include "pkt_seq_id_mgr.h"

#include <cstring>

#include "platform/win/clock.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr int32_t kModuleTracker = 1;
constexpr int32_t kModuleFrames = 2;
// The number of distinct data ids: 0x0FFFFFF0 - 16 + 1 = 0x0FFFFFE1, the modulus Distance works
// in.
constexpr int64_t kSequenceLength = static_cast<int64_t>(CPktSeqIDMgr::kLastDataId) - CPktSeqIDMgr::kFirstDataId + 1;

// Assembled as unsigned so the fourth byte can reach bit 31 before the cast back to int32.
int32_t ReadI32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

CPktSeqIDMgr::CPktSeqIDMgr(FrameDataCheck check) : check_(check) { Reset(); }
CPktSeqIDMgr::~CPktSeqIDMgr() = default;

int32_t CPktSeqIDMgr::Now() {
  // Seconds of the process clock; never 0, which stands for "nothing received".
  return static_cast<int32_t>(platform::win::CurrentClock().NowMs() / 1000 + 1);
}

int32_t CPktSeqIDMgr::NextId(int32_t id) {
  // Ids of 0, below 16, or at or above the last data id all give 16. The last id therefore wraps
  // to the first, and an unset slot id starts the sequence.
  if (id < kFirstDataId || id >= kLastDataId) return kFirstDataId;
  return id + 1;
}

// Example: Distance(0x0FFFFFF0, 16) is (16 - 0x0FFFFFF0) % 0x0FFFFFE1 = -0x0FFFFFE0, corrected to
// 1. An id just behind `from` comes out near the sequence length, and callers reject that against
// kMaxDelay.
int32_t CPktSeqIDMgr::Distance(int32_t from, int32_t to) {
  const int64_t d = (static_cast<int64_t>(to) - from) % kSequenceLength;
  return static_cast<int32_t>(d < 0 ? d + kSequenceLength : d);
}

// Slot ids of 0 mark a ring that has not started, which OnSync and OnData test. scanFloor_ starts
// at the present, so GetLostIds stops at slots never filled. cutFrames_ is not touched.
void CPktSeqIDMgr::Reset() {
  for (Slot& s : slots_) {
    s.id = 0;
    s.time = 0;
    s.state = kExpected;
    Free(s);
    s.requested = 0;
  }
  write_ = read_ = 0;
  lastReceipt_ = 0;
  scanFloor_ = Now();
  // Until Configure runs, a missing id blocks the ids behind it for about 0x0FFFFFFF seconds. A
  // loss limit of 0 makes any counted missing slot fail GetLostIds.
  holdSeconds_ = 0x0FFFFFFF;
  lossLimit_ = 0;
  lossWindowStart_ = 30;
  std::memset(guid_, 0, sizeof guid_);
  filter_ = false;
}

void CPktSeqIDMgr::Configure(int32_t holdSeconds, int32_t lossLimit, const uint8_t* guid) {
  holdSeconds_ = holdSeconds;
  lossLimit_ = lossLimit;
  if (guid != nullptr)
    std::memcpy(guid_, guid, sizeof guid_);
  else
    std::memset(guid_, 0, sizeof guid_);
  filter_ = true;
}

int32_t CPktSeqIDMgr::HeldBytes() const {
  int32_t total = 0;
  for (const Slot& s : slots_)
    if (s.copy) total += s.length;
  return total;
}

void CPktSeqIDMgr::Free(Slot& s) {
  s.copy.reset();
  s.length = 0;
}

// At least one byte is allocated, so even an empty frame leaves a non-null copy, which HeldBytes
// tests.
void CPktSeqIDMgr::Hold(Slot& s, const uint8_t* data, int32_t n) {
  Free(s);
  s.copy.reset(new uint8_t[n > 0 ? n : 1]);
  if (n > 0) std::memcpy(s.copy.get(), data, static_cast<size_t>(n));
  s.length = n;
  s.state = kHeld;
}

// Readies the slot after write_ as the expected slot for NextId(id) and frees write_'s copy before
// the caller fills it. When the ring is full, the next slot is read_, so the oldest pending slot
// is given up first and at most 299 slots stay pending.
void CPktSeqIDMgr::Advance(int32_t id) {
  const int32_t next = Following(write_);
  if (next == read_) read_ = Following(read_);  // the oldest pending slot is given up
  Free(slots_[write_]);
  Slot& n = slots_[next];
  Free(n);
  n.state = kExpected;
  n.id = NextId(id);
  n.requested = 0;
}

void CPktSeqIDMgr::OnSync(int32_t lastId) {
  const int32_t now = Now();
  // A last id of 0 only refreshes the receipt time that GetLostIds checks for silence; other
  // non-data ids do not refresh it.
  if (lastId == 0) {
    lastReceipt_ = now;
    return;
  }
  if (!IsDataId(lastId)) return;
  lastReceipt_ = now;
  // On the first sync the id counts as already delivered: nothing is pending, and the next data id
  // becomes the expected one.
  if (slots_[write_].id == 0) {
    Advance(lastId);
    Slot& s = slots_[write_];
    s.id = lastId;
    s.time = now;
    s.state = kDelivered;
    write_ = read_ = Following(write_);
    VXTRACE(TRACE_DEBUG, kModuleTracker, "Sync packet id init: %d", lastId);
    return;
  }
  // Example with 20 expected: a sync for 22 marks 20, 21 and 22 missing and leaves 23 expected. A
  // sync for 19 matches NextId and changes nothing. Any id behind, or 300 or more ahead, is
  // ignored.
  const int32_t expected = slots_[write_].id;
  if (expected == NextId(lastId)) return;
  if (Distance(expected, lastId) >= kMaxDelay) {
    VXTRACE(TRACE_DEBUG, kModuleTracker, "Sync packet id delay: %d", lastId);
    return;
  }
  for (int32_t id = expected;; id = NextId(id)) {
    Advance(id);
    Slot& s = slots_[write_];
    s.id = id;
    s.time = now;
    s.state = kMissing;
    s.requested = 0;
    write_ = Following(write_);
    VXTRACE(TRACE_DEBUG, kModuleTracker, "Packet id unreceive: %d", id);
    if (id == lastId) break;
  }
}

// `*room` is zeroed first, so every early return reports no bytes written unless it sets the count
// itself.
void CPktSeqIDMgr::OnData(int32_t id, uint8_t* out, int32_t* room, const uint8_t* data, int32_t n) {
  const int32_t now = Now();
  const int32_t space = *room;
  int32_t written = 0;
  *room = 0;
  lastReceipt_ = now;
  auto write = [&](const uint8_t* bytes, int32_t len) {
    if (len > 0) std::memcpy(out + written, bytes, static_cast<size_t>(len));
    written += len;
  };
  auto fits = [&](int32_t len) { return len <= space - written; };

  // The first data frame starts the ring at its own id. It is delivered if it fits; otherwise it
  // is held as the only pending slot.
  if (slots_[read_].id == 0) {
    Advance(id);
    Slot& s = slots_[write_];
    s.id = id;
    s.time = now;
    VXTRACE(TRACE_DEBUG, kModuleTracker, "Receive packet id init: %d", id);
    if (!fits(n)) {
      Hold(s, data, n);
      read_ = write_;
      write_ = Following(write_);
    } else {
      s.state = kDelivered;
      write(data, n);
      write_ = read_ = Following(write_);
    }
    *room = written;
    return;
  }
  // Drops an id behind the oldest pending one, whose Distance wraps to near the sequence length,
  // or one 300 or more ahead of it.
  if (Distance(slots_[read_].id, id) >= kMaxDelay) {
    VXTRACE(TRACE_DEBUG, kModuleTracker, "Receive packet id delay: %d", id);
    return;
  }

  // inOrder stays true only while every earlier pending slot is delivered, given up or just
  // released, so the output never skips an id still awaited. Each slot passed while inOrder moves
  // read_ beyond it.
  bool inOrder = true;
  bool found = false;
  for (int32_t i = read_; i != write_; i = Following(i)) {
    Slot& s = slots_[i];
    if (s.id == id && !found) {
      // A frame for a pending id is written at once when nothing waits before it. The loop then
      // goes on to release held slots behind it. Otherwise the frame is copied only into a
      // still-missing slot, so a repeat of a held or delivered id is dropped.
      if (inOrder && fits(n)) {
        write(data, n);
        Free(s);
        s.state = kDelivered;
        read_ = Following(i);
        found = true;
        continue;
      }
      if (s.state == kMissing) Hold(s, data, n);
      VXTRACE(TRACE_DEBUG, kModuleFrames, "Receive packet id buffered: %d, pos:%d", id, i);
      *room = written;
      return;
    }
    if (s.state == kMissing) {
      // A missing slot younger than the hold time blocks. An older one is given up, but only when
      // nothing before it blocks.
      if (now - s.time < holdSeconds_) {
        inOrder = false;
      } else if (inOrder) {
        read_ = Following(i);  // given up
      }
    } else if (s.state == kHeld) {
      if (inOrder && fits(s.length)) {
        write(s.copy.get(), s.length);
        Free(s);
        s.state = kDelivered;
        read_ = Following(i);
      } else {
        inOrder = false;
      }
    } else if (inOrder) {
      read_ = Following(i);
    }
  }
  if (found) {
    *room = written;
    return;
  }

  // The id lies past every pending slot, so a missing slot is opened for each id from the expected
  // one up to it. With a hold time of 0 these gaps do not block, and setting write_ = read_ below
  // leaves them behind the read index.
  for (int32_t e = slots_[write_].id;; e = NextId(e)) {
    Advance(e);
    Slot& s = slots_[write_];
    const int32_t pos = write_;
    s.id = e;
    s.time = now;
    s.requested = 0;
    if (e != id) {
      s.state = kMissing;
      if (holdSeconds_ != 0) inOrder = false;
      VXTRACE(TRACE_DEBUG, kModuleFrames, "Receive packet id unreceived: %d, pos:%d", e, pos);
      write_ = Following(write_);
      continue;
    }
    if (inOrder && fits(n)) {
      s.state = kDelivered;
      write(data, n);
      write_ = read_ = Following(write_);
    } else {
      Hold(s, data, n);
      VXTRACE(TRACE_DEBUG, kModuleFrames, "Receive packet id buffered: %d, pos:%d", id, pos);
      write_ = Following(write_);
    }
    break;
  }
  *room = written;
}

// Releases what has become due without a new frame. Expired missing slots are passed, and held
// copies are written while they fit. The walk stops at a young missing slot or at a held copy
// larger than the room left.
void CPktSeqIDMgr::Drain(uint8_t* out, int32_t* room) {
  const int32_t now = Now();
  int32_t written = 0;
  while (read_ != write_) {
    Slot& s = slots_[read_];
    if (s.state == kMissing) {
      if (now - s.time < holdSeconds_) break;
    } else if (s.state == kHeld) {
      if (s.length > *room - written) break;
      if (s.length > 0) std::memcpy(out + written, s.copy.get(), static_cast<size_t>(s.length));
      written += s.length;
      Free(s);
      s.state = kDelivered;
    }
    read_ = Following(read_);
  }
  *room = written;
}

int CPktSeqIDMgr::Process(uint8_t* out, const uint8_t* data, int32_t* capacity, int32_t length) {
  const int32_t cap = *capacity;
  int32_t written = 0;
  int32_t pos = 0;
  // Frames still left in the datagram once the output is full are not read.
  while (pos < length && written < cap) {
    const int32_t left = length - pos;
    const uint8_t* f = data + pos;
    // A frame must hold its whole head, a size that covers the head, and lie in the datagram.
    const int32_t size = left >= kFrameHeadSize ? ReadI32(f + 20) : 0;
    const bool badGuid = left >= kFrameHeadSize && filter_ && std::memcmp(f + 4, guid_, kGuidSize) != 0;
    const int32_t id = left >= kFrameHeadSize ? ReadI32(f) : 0;
    const int32_t needed = id == kSyncId ? kSyncFrameSize : kFrameHeadSize;
    // Example: a data frame of size 20 fails for being below the 24-byte head. A sync frame needs
    // 30 bytes left, but its size only has to be nonzero and within the datagram, and the loop
    // always advances 30 past it.
    if (left < kFrameHeadSize || badGuid || size == 0 || size > left ||
        (id == kSyncId ? left < kSyncFrameSize : size < needed)) {
      VXTRACE(TRACE_FAIL, kModuleFrames, "Packet size: %d, SrcPos:%d", size, pos);
      break;
    }
    if (id == kSyncId) {
      OnSync(ReadI32(f + kFrameHeadSize));
      pos += kSyncFrameSize;
      continue;
    }
    // Other non-data ids are stepped over by their own size.
    if (!IsDataId(id)) {
      pos += size;
      continue;
    }
    int32_t n = size - kFrameHeadSize;
    // The check can only shorten the data: a result of n or more leaves the frame whole, while a
    // smaller one drops the tail and counts the frame.
    if (check_ != nullptr) {
      const int32_t whole = check_(f + kFrameHeadSize, n);
      if (whole < n) {
        ++cutFrames_;
        VXTRACE(TRACE_FAIL, kModuleFrames, "Packet id %d: %d of %d bytes are whole records, the rest is dropped",
                id, whole, n);
        n = whole;
      }
    }
    int32_t room = cap - written;
    OnData(id, out + written, &room, f + kFrameHeadSize, n);
    written += room;
    pos += size;
  }
  // The drain runs even when the loop stopped at a bad frame or a full output.
  int32_t room = cap - written;
  Drain(out + written, &room);
  written += room;
  *capacity = written;
  return 0;
}

bool CPktSeqIDMgr::GetLostIds(int32_t* ids, int32_t* count) {
  const int32_t now = Now();
  const int32_t wanted = *count;
  *count = 0;
  // The first call only starts the silence clock and lists nothing.
  if (lastReceipt_ == 0) {
    lastReceipt_ = now;
    return true;
  }
  if (now - lastReceipt_ >= kSilenceSeconds) {
    VXTRACE(TRACE_FAIL, kModuleTracker, "MC run not fine: lasttime %d", lastReceipt_);
    return false;
  }
  // Loss is measured over slots stamped 30 to 210 seconds ago, walking back from the newest. Newer
  // slots are passed uncounted, and an older one ends the walk. Example with a limit of 10: 6
  // missing of 50 gives 600 > 500, a bad stream.
  const int32_t window = lossWindowStart_;
  int32_t total = 0, missing = 0, mark = 0;
  int32_t i = write_;
  for (int32_t step = 0; step < kLossWalk; ++step) {
    i = (i + kSlots - 1) % kSlots;
    const Slot& s = slots_[i];
    const int32_t age = now - s.time;
    if (age > window + kLossWindowSpan) break;
    // Until a missing slot turns up, slots older than scanFloor_ end the walk, so a clean stretch
    // is not counted again. mark ends as the oldest missing slot's time or, with none missing, the
    // newest counted slot's time.
    if (s.time < scanFloor_ && missing == 0) break;
    if (age > window) {
      ++total;
      if (s.state == kMissing) {
        ++missing;
        mark = s.time;
      } else if (mark == 0) {
        mark = s.time;
      }
    }
  }
  if (mark != 0) scanFloor_ = mark;
  if (static_cast<int64_t>(missing) * 100 > static_cast<int64_t>(total) * lossLimit_) {
    VXTRACE(TRACE_FAIL, kModuleFrames, "MC run not fine: count %d, totalcount %d", missing, total);
    return false;
  }
  int32_t listed = 0;
  // Each missing id is requested once; requested stays set until Advance or Reset reuses the slot.
  for (int32_t k = read_; k != write_ && listed < wanted; k = Following(k)) {
    Slot& s = slots_[k];
    if (s.state != kMissing || s.requested) continue;
    s.requested = 1;
    ids[listed++] = s.id;
    VXTRACE(TRACE_DEBUG, kModuleTracker, "Request packet: %d", s.id);
  }
  *count = listed;
  return true;
}

}  // namespace vexacom
