// The abstract socket the link sends and receives through; the TCP implementation is CASocket.
#pragma once

#include <cstdint>

namespace vexacom {

class IASocket {
 public:
  virtual ~IASocket() = default;
  virtual int Open() = 0;
  virtual int WaitConn(IASocket* socket) = 0;
  // Sends all bytes or fails.
  virtual int Send(int32_t length, const void* bytes, int32_t* sent) = 0;
  // Receives exactly `length` bytes or fails.
  virtual int Recv(int32_t length, void* buffer, int32_t* received) = 0;
  // Reads until the tag has gone by; bytes before it are kept in `store` while `capacity` lasts.
  virtual int WaitTag(int32_t tagLength, const void* tag, int32_t capacity, void* store, int32_t* stored) = 0;
  // Ends every wait on this socket, now and later, with -9.
  virtual int Cancel() = 0;
  virtual int Close() = 0;
};

}  // namespace vexacom
