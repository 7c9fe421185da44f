// The requests that the board, the SIP call classes and the channel timers hand to the background
// request thread, and the one queue that carries them. A posted request belongs to the queue and
// then to whoever takes it out, who deletes it.
#pragma once

#include <cstdint>
#include <string>

#include "AMsgQueue.h"

enum SpBgRequestKind : int32_t {
  SP_BG_STOP = 0,  // posted by the stop: wakes the thread and ends its loop
  SP_BG_CHANNEL_JOB = 1,
  SP_REQ_REGISTER = 2,
  SP_REQ_SUBSCRIBE = 3,
  SP_DONE_REGISTER = 4,
};

struct SpBgRequest {
  explicit SpBgRequest(int32_t k) : kind(k) {}
  virtual ~SpBgRequest() = default;
  int32_t kind;
};

// A phone's REGISTER, as the registration call saw it. Addresses and ports in network order.
struct SpReqRegister : SpBgRequest {
  SpReqRegister() : SpBgRequest(SP_REQ_REGISTER) {}
  std::string extension;  // the REGISTER's user without a leading "ext"
  uint32_t remoteAddr = 0;
  int32_t remotePort = 0;
  uint32_t srcAddr = 0;  // where the packet came from
  int32_t srcPort = 0;
  int32_t connection = -1;  // the TCP connection it came on; -1 over UDP
  std::string reserved;
  uint8_t infoCall = 0;
  uint8_t keepAlive = 0;
  uint8_t extFlag = 0;  // the user began with "ext"
  int32_t callId = 0;
  std::string dialog;  // the REGISTER's Call-ID
  // The phone registers anew (another Call-ID) while its extension's channel holds a call: taken
  // only with the server's word, as a registration from elsewhere.
  uint8_t renews = 0;
  int32_t expires = -1;  // the REGISTER's Expires (-1 without one); 0 asks to unregister
  uint8_t hasCredentials = 0;
  std::string userName, realm, uri, nonce, response;
  std::string method;  // "REGISTER" with credentials
};

// A phone's SUBSCRIBE to message waiting.
struct SpReqSubscribe : SpBgRequest {
  SpReqSubscribe() : SpBgRequest(SP_REQ_SUBSCRIBE) {}
  std::string extension;  // the subscribed user
  std::string second;     // left empty
  int32_t callId = 0;
  uint32_t srcAddr = 0;  // where the SUBSCRIBE came from (network order)
};

// A channel's job (its keep-alive probe).
class CVexaSPTeleControl;
struct SpChannelJob : SpBgRequest {
  explicit SpChannelJob(CVexaSPTeleControl* c) : SpBgRequest(SP_BG_CHANNEL_JOB), channel(c) {}
  CVexaSPTeleControl* channel;
};

// The server's answer to a registration request (SPI_SIPREG_ACK).
struct SpDoneRegister : SpBgRequest {
  SpDoneRegister() : SpBgRequest(SP_DONE_REGISTER) {}
  uint8_t accept = 0;
  int32_t zero = 0;
  int32_t carried = 0;  // the server's third word, read by nothing
  int32_t callId = 0;   // the registration call's id
};

// The queue: Post never fails; Get waits up to `ms` for a request (null when none came).
// Requests still queued when the process ends are deleted unhandled.
class CSpBgReqQueue : public CMsgRefQueue<SpBgRequest> {
 public:
  ~CSpBgReqQueue() override;
  void Post(SpBgRequest* request) { Put(request, INFINITE); }
};

CSpBgReqQueue& SpBgQueue();
