// Treswin: blocking IPv4 TCP and UDP sockets behind opaque 32-bit handles.
//
// Every call that can wait takes a time-out in milliseconds (0xFFFFFFFF waits without limit), can be
// woken from another thread through TSWNCancel, and returns a 32-bit status word. Addresses and
// ports cross the interface in host byte order.
//
// The "extra event" of the receive calls is a pollable file descriptor of the caller (an eventfd,
// a pipe's read end, ...), 0 for none: when it becomes readable the receive wait ends with
// TSWN_EXTRA_EVENT. Treswin never reads from it.
#pragma once

#include <cstdint>

#if defined(TRESWIN_BUILD)
#define TSWN_API extern "C" __attribute__((visibility("default")))
#else
#define TSWN_API extern "C"
#endif

// A handle names one slot of the handle table: slot index in the low 11 bits, the slot's
// generation above it. 0 is never a valid handle.
using TSWNHandle = uint32_t;

// Filled by TSWNGetNetInfo (little-endian, 16 bytes).
struct TSWNNetInfo {
  uint32_t localAddress;  // the machine's IPv4 address, host order
  uint16_t localPort;     // the handle's local port, host order
  uint8_t notWritten[2];
  uint32_t remoteAddress;  // host order
  uint16_t remotePort;     // host order
  uint8_t padding[2];
};
static_assert(sizeof(TSWNNetInfo) == 16);

// Status words: bit 31 failure, bit 30 Win32 number, bit 29 Winsock number, facility 0x068.
constexpr uint32_t TSWN_OK = 0x00000000u;
constexpr uint32_t TSWN_TIMEOUT = 0x006805B4u;
constexpr uint32_t TSWN_EXTRA_EVENT = 0x0068700Cu;
constexpr uint32_t TSWN_PEER_CLOSED = 0x00680103u;
constexpr uint32_t TSWN_INVALID_ARG = 0x80680057u;
constexpr uint32_t TSWN_NO_MEMORY = 0x8068000Eu;
constexpr uint32_t TSWN_INVALID_HANDLE = 0x80680006u;
constexpr uint32_t TSWN_BUSY = 0x806800AAu;
constexpr uint32_t TSWN_NOT_CONNECTED = 0x806808CAu;
constexpr uint32_t TSWN_CANCELLED = 0x806804C7u;
constexpr uint32_t TSWN_TABLE_FULL = 0x80687001u;
constexpr uint32_t TSWN_CONNECT_EVENT = 0x80687007u;
constexpr uint32_t TSWN_CLOSING = 0x8068700Bu;
constexpr uint32_t TSWN_HOST_NOT_FOUND = 0xA0682AF9u;
constexpr uint32_t TSWN_NO_FREE_PORTS = 0xA0682740u;
constexpr uint32_t TSWN_WINSOCK_BASE = 0xA0680000u;
constexpr uint32_t TSWN_WIN32_BASE = 0xC0680000u;

constexpr uint8_t TSWN_TCP = 0;
constexpr uint8_t TSWN_UDP = 1;

constexpr bool TSWNFailed(uint32_t status) { return (status & 0x80000000u) != 0; }

TSWN_API uint32_t TSWNCreateHandle(TSWNHandle* handle, uint8_t type);
TSWN_API uint32_t TSWNCloseHandle(TSWNHandle handle, uint32_t timeoutMs);
TSWN_API uint32_t TSWNWaitConnect(TSWNHandle handle, TSWNHandle* accepted, uint16_t port, uint32_t timeoutMs);
TSWN_API uint32_t TSWNConnect(TSWNHandle handle, uint32_t address, uint16_t port, uint32_t timeoutMs);
TSWN_API uint32_t TSWNIsConnected(TSWNHandle handle);
TSWN_API uint32_t TSWNGetNetInfo(TSWNHandle handle, TSWNNetInfo* info);
TSWN_API uint32_t TSWNGetDataSize(TSWNHandle handle, uint32_t* count);
TSWN_API uint32_t TSWNRecvByte(TSWNHandle handle, uint8_t* byte, uint32_t timeoutMs, uint32_t* remaining,
                               uint32_t* remoteAddress, uint16_t* remotePort, uint32_t extraEvent);
TSWN_API uint32_t TSWNRecvBuffer(TSWNHandle handle, void* buffer, uint32_t size, uint32_t* received,
                                 uint32_t timeoutMs, uint32_t* remaining, uint32_t* remoteAddress,
                                 uint16_t* remotePort, uint32_t extraEvent, int32_t all);
TSWN_API uint32_t TSWNRecvLine(TSWNHandle handle, char* buffer, uint32_t size, uint32_t* received,
                               uint32_t timeoutMs, uint32_t* remaining, uint32_t* remoteAddress,
                               uint16_t* remotePort, uint32_t extraEvent);
TSWN_API uint32_t TSWNSendByte(TSWNHandle handle, uint8_t byte, uint32_t timeoutMs);
// After a send that timed out, part of the buffer may have gone out: the stream is then in an
// unknown state and the caller should close the handle.
TSWN_API uint32_t TSWNSendBuffer(TSWNHandle handle, const void* buffer, uint32_t length, uint32_t timeoutMs);
TSWN_API uint32_t TSWNSendString(TSWNHandle handle, const char* text, uint32_t timeoutMs);
TSWN_API uint32_t TSWNCancel(TSWNHandle handle, uint32_t timeoutMs);
TSWN_API uint32_t TSWNAddrtoDWORD(TSWNHandle handle, const char* text, uint32_t* address, uint32_t timeoutMs);
TSWN_API uint32_t TSWNDWORDtoAddr(uint32_t address, char* text);
TSWN_API uint32_t TSWNHtoNL(uint32_t value, uint32_t* out);
TSWN_API uint32_t TSWNNtoHL(uint32_t value, uint32_t* out);
TSWN_API uint32_t TSWNHtoNS(uint16_t value, uint16_t* out);
TSWN_API uint32_t TSWNNtoHS(uint16_t value, uint16_t* out);
TSWN_API uint32_t TSWNGetFreePorts(TSWNHandle* handles, uint32_t count, uint8_t type, uint16_t firstPort,
                                   uint16_t endPort);
