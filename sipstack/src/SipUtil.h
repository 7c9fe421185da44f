// Process-wide helpers of the SIP stack.
#pragma once

#include <cstdint>
#include <string>

// The calendar time in seconds since 1970.
int32_t SipTime();

// The system's message for an error code (an errno value, or a negative resolver code) and true;
// for a code the system does not know, "ErrorCode2Msg failed, unknown error code:0x%08x" and
// false. The language id is not used: messages come in the system's language.
bool ErrorCode2Msg(uint32_t code, std::string& text, uint32_t languageId);
