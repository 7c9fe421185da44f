// The voice-mail client interface: the thirteen VMIF exports of Festra and the blocks that cross
// them. Both sides of the boundary include this header.
//
// The blocks keep their 32-bit sizes and offsets. Their 4-byte pointer slots (callbacks, user
// pointers) hold process-unique 32-bit ids instead of addresses: a callback or user pointer is
// registered in the library's id table (VmifIds, made from any bound export) and its id stored in
// the slot; 0 means none. User-pointer ids are only handed back to the caller; callback ids are
// resolved by Festra when it calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "festra/vmif_ids.h"

#if defined(FESTRA_BUILD)
#define VMIF_API extern "C" __attribute__((visibility("default")))
#else
#define VMIF_API extern "C"
#endif

// Connection states reported in VMIFConnectBlock::state.
constexpr int32_t VMIF_STATE_GREETED = 5;
constexpr int32_t VMIF_STATE_NEW_DATA = 1;
constexpr int32_t VMIF_STATE_POST_OFFICE = 2;
constexpr int32_t VMIF_STATE_MAILBOX_IN_USE = 3;
constexpr int32_t VMIF_STATE_MAILBOX_RELEASED = 4;
constexpr int32_t VMIF_STATE_DISCONNECTED = -1;

// List statuses (VMIFListBlock::status) and data statuses (VMIFDataBlock::status).
constexpr int32_t VMIF_LIST_BEGIN = 1;
constexpr int32_t VMIF_LIST_ENTRY = 3;
constexpr int32_t VMIF_LIST_END = 0;
constexpr int32_t VMIF_DATA_START = 1;
constexpr int32_t VMIF_DATA_AUDIO = 3;
constexpr int32_t VMIF_DATA_RESTART = 2;
constexpr int32_t VMIF_DATA_END = 0;
constexpr int32_t VMIF_DATA_STOP = 4;

struct VMIFConnectBlock {
  uint32_t stateCallback;     // id of a VMIFStateCallback
  char ownExtension[16];      // NUL-terminated
  char server[32];            // dotted IPv4 address or host name, NUL-terminated
  char updatedExtension[16];  // written by the library: EXT of the last UPDATEDATA line
  int32_t port;               // server TCP port
  int32_t unused1;
  int32_t state;       // written by the library
  uint8_t postOffice;  // written by the library: drive letter - 'A'
  uint8_t unused2[3];
  uint32_t user;  // the caller's id, handed back through the block
};
static_assert(sizeof(VMIFConnectBlock) == 88);
static_assert(offsetof(VMIFConnectBlock, ownExtension) == 4 && offsetof(VMIFConnectBlock, server) == 20 &&
              offsetof(VMIFConnectBlock, updatedExtension) == 52 && offsetof(VMIFConnectBlock, port) == 68 &&
              offsetof(VMIFConnectBlock, state) == 76 && offsetof(VMIFConnectBlock, postOffice) == 80 &&
              offsetof(VMIFConnectBlock, user) == 84);

struct VMIFListBlock {
  uint32_t listCallback;  // id of a VMIFListCallback
  uint32_t user;          // the caller's id
  int32_t reserved;
  char extension[32];
  char callerId[128];
  char callerName[128];
  char callerPad[128];
  int32_t external;
  int32_t duration;
  int32_t rate;
  int32_t status;
  uint8_t unused[8];
};
static_assert(sizeof(VMIFListBlock) == 452);
static_assert(offsetof(VMIFListBlock, extension) == 12 && offsetof(VMIFListBlock, callerId) == 44 &&
              offsetof(VMIFListBlock, callerName) == 172 && offsetof(VMIFListBlock, callerPad) == 300 &&
              offsetof(VMIFListBlock, external) == 428 && offsetof(VMIFListBlock, duration) == 432 &&
              offsetof(VMIFListBlock, rate) == 436 && offsetof(VMIFListBlock, status) == 440);

struct VMIFDataBlock {
  uint32_t dataCallback;  // id of a VMIFDataCallback
  char fileName[260];     // message to fetch, NUL-terminated
  uint8_t callerUse[268];
  int32_t status;
  uint8_t callerUse2[12];
  int32_t rate;
};
static_assert(sizeof(VMIFDataBlock) == 552);
static_assert(offsetof(VMIFDataBlock, callerUse) == 264 && offsetof(VMIFDataBlock, status) == 532 &&
              offsetof(VMIFDataBlock, rate) == 548);

struct VMIFMsgInfo {
  uint8_t zero[32];
  char timeText[32];  // MM/DD/YY hh:mm:ss
  int32_t type;       // 1 urgent ... 12 deleted, 0 unknown
};
static_assert(sizeof(VMIFMsgInfo) == 68);

// The state callback gets the library's copy of the connect block, or (protocol version 2) in
// some cases a plain number cast to a pointer. Texts and data are valid only during a call.
using VMIFStateCallback = void (*)(void* blockOrNumber);
using VMIFListCallback = void (*)(const char* text, int32_t length, VMIFListBlock* block);
using VMIFDataCallback = void (*)(const uint8_t* data, int32_t length, VMIFDataBlock* block);

VMIF_API int32_t VMIFSetVersion(int32_t version);
VMIF_API int32_t VMIFconnect(const VMIFConnectBlock* block);
VMIF_API int32_t VMIFdisconnect();
VMIF_API int32_t VMIFmsglist(VMIFListBlock* block, const char* extension);
VMIF_API int32_t VMIFmsglistCancel();
VMIF_API int32_t VMIFmsgdata(VMIFDataBlock* block, const char* extension, int32_t save);
VMIF_API int32_t VMIFmsgdataCancel(VMIFDataBlock* block);
VMIF_API int32_t VMIFdeletemsg(const char* fileName, const char* extension);
VMIF_API int32_t VMIFchangeToSaveMsg(const char* fileName, const char* extension);
VMIF_API int32_t VMIFchangeToHeardMsg(const char* fileName, const char* extension);
// `outSize` is the size of `out` (0: the caller guarantees room for 1040 bytes).
VMIF_API int32_t VMIFgetfilename(const char* fileName, char* out, int32_t outSize, const char* extension);
VMIF_API int32_t VMIFMonitorWg(const char* workgroup);
VMIF_API int32_t VMIFmsginfo(const char* fileName, VMIFMsgInfo* info);
