// The event record's helpers: record builders, the class and value names and the formatter that
// turns a record into its log text, and the catalog of host-interface message names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "selkar/vexasp.h"

constexpr size_t kSpEventTextSize = 128;

// Zeroes the record and makes it a BOARD record of `boardId`; 0.
int32_t InitBoardEvent(int32_t boardId, sSPEvent* record);
// With a control: zeroes the record and makes it a TELE record (sub-code 5) of span 0, `channel`,
// for the board of `boardIndex`; 0. Without a control: -1, the record untouched.
int32_t InitTeleEvent(sSPEvent* record, int32_t boardIndex, int32_t channel);
// Sends the record through the control: its result; 1 without a control or record.
HRESULT SendEventToHost(sSPEvent* record);
// The logical id of a board as the sink maps it for information records and for event records;
// -1 without a control or board.
int32_t GetBoardIdForInfo(int32_t boardIndex);
int32_t GetBoardIdForEvent(int32_t boardIndex);

// The log form of a record's class and value ("(TELE,CONNECTED)", "[type=18,val=3)", ...),
// cut to `size`; always true.
bool FormatEvent(const sSPEvent* record, char* text, size_t size);
// The name of an event class, or null.
const char* SpEventClassName(int32_t eventClass);

// Message catalog: one name per host-interface operation ("BOARD_MSG_GetDevSpecificData"). The
// id is read as 16 bits: interface id / 1000, index id % 1000. Empty until filled.
void FillMessageCatalog();
const char* GetMessageName(int32_t id);
