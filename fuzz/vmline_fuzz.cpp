// The voice-mail client's receive loop over arbitrary server bytes: lines, fields and the raw
// audio that follows VMDATA=2. The first byte chooses the protocol version and which blocks are
// registered; the rest is what the server sends.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "festra/line_protocol.h"
#include "festra/vmif.h"
#include "platform/win/clock.h"
#include "treswin/treswin.h"

namespace {

// Serves the input's bytes as everything the server sends. A line ends at its CR, and the end of
// the bytes closes the connection.
class BytesTransport final : public festra::Transport {
 public:
  BytesTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t RecvLine(char* buffer, uint32_t size, uint32_t* received, uint32_t) override {
    *received = 0;
    while (*received < size) {
      // A partial last line is returned with TSWN_TIMEOUT and the close comes on the next call.
      // For example, a remaining "AB" gives 2 bytes with TSWN_TIMEOUT, then 0 bytes with
      // TSWN_PEER_CLOSED.
      if (pos_ >= size_) return *received ? TSWN_TIMEOUT : TSWN_PEER_CLOSED;
      const char c = static_cast<char>(data_[pos_++]);
      buffer[(*received)++] = c;
      if (c == '\r') return TSWN_OK;
    }
    // A buffer filled without a CR still returns TSWN_OK with exactly size bytes.
    return TSWN_OK;
  }
  uint32_t RecvAll(void* buffer, uint32_t size, uint32_t* received, uint32_t) override {
    const size_t n = std::min<size_t>(size, size_ - pos_);
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    *received = static_cast<uint32_t>(n);
    // A short read copies what is left and reports the close.
    return n == size ? TSWN_OK : TSWN_PEER_CLOSED;
  }
  uint32_t Send(const std::string& line) override {
    // Every line the receiver sends must end with its CR.
    if (line.empty() || line.back() != '\r') std::abort();
    return TSWN_OK;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The text must have its zero within the field's cap bytes.
void CheckText(const char* field, size_t cap) {
  if (!std::memchr(field, '\0', cap)) std::abort();
}

void OnState(void* arg) {
  const intptr_t v = reinterpret_cast<intptr_t>(arg);
  // Protocol version 2 passes a small number where version 5 passes a block, so any value in
  // 0..4095 is taken as that number.
  if (v >= 0 && v < 4096) return;  // a plain number (protocol version 2)
  auto* b = static_cast<VMIFConnectBlock*>(arg);
  CheckText(b->updatedExtension, sizeof(b->updatedExtension));
}

void OnList(const char* text, int32_t length, VMIFListBlock* b) {
  // A given text must be as long as the length reported with it.
  if (text && std::strlen(text) != static_cast<size_t>(length)) std::abort();
  CheckText(b->extension, sizeof(b->extension));
  CheckText(b->callerId, sizeof(b->callerId));
  CheckText(b->callerName, sizeof(b->callerName));
  CheckText(b->callerPad, sizeof(b->callerPad));
}

void OnData(const uint8_t* data, int32_t length, VMIFDataBlock*) {
  // Each chunk is read byte by byte, so a pointer or length beyond the real buffer faults here.
  if (length < 0 || length > 8192 || (length > 0 && !data)) std::abort();
  volatile uint8_t sum = 0;
  for (int32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
}

}  // namespace

namespace festra {
// Puts the function in the ID table and returns the ID that the blocks carry in place of a
// pointer.
template <typename F>
uint32_t RegisterCallback(F* f) {
  return vmif_ids::Register(IdTable(), reinterpret_cast<void*>(f));
}
}  // namespace festra

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  festra::SharedState shared;
  // Bit 0 picks version 5 or 2. Bit 1 registers the list block, bit 2 the data block stamped with
  // the current time, and bit 3 sets dataCancel.
  shared.version = (mode & 1) ? 5 : 2;
  shared.block.stateCallback = festra::RegisterCallback(&OnState);
  std::strcpy(shared.block.ownExtension, "101");
  VMIFListBlock list{};
  list.listCallback = festra::RegisterCallback(&OnList);
  VMIFDataBlock block{};
  block.dataCallback = festra::RegisterCallback(&OnData);
  if (mode & 2) shared.list = &list;
  if (mode & 4) {
    shared.dataSince = platform::win::CurrentClock().NowMs();
    shared.data = &block;
  }
  shared.dataCancel = (mode & 8) != 0;

  BytesTransport transport(data + 1, size - 1);
  festra::Receiver receiver(shared, transport, festra::Timing{});
  receiver.Run(nullptr);
  receiver.End();

  // The same bytes are also decoded as a message name, whose time text must fit its field.
  const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  VMIFMsgInfo info;
  festra::DecodeMessageName(name, &info);
  CheckText(info.timeText, sizeof(info.timeText));

  // Releasing all three IDs leaves the shared table as it was before this input.
  vmif_ids::Release(festra::IdTable(), shared.block.stateCallback);
  vmif_ids::Release(festra::IdTable(), list.listCallback);
  vmif_ids::Release(festra::IdTable(), block.dataCallback);
  return 0;
}
