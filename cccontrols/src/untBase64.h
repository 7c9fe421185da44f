// Base64 of file contents and updates exchanged with the call-centre server: the MIME alphabet,
// "=" completing the last group.
#pragma once

#include <string>
#include <string_view>

// Encodes `data` in lines of 76 characters, each full line followed by CR LF (so an output whose
// length is a multiple of 76 ends with CR LF); the last, shorter line has none.
std::string ZrBase64Encode(std::string_view data);
// Decodes `text`, skipping every character outside the alphabet (line breaks, blanks, "=").
// Bits left over at the end that do not make a whole byte are dropped.
std::string ZrBase64Decode(std::string_view text);
