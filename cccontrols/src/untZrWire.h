// The constants of the call-centre session's frames: all that the simulated server in tools/
// shares with the client (it has its own codec).
#pragma once

#include <cstddef>
#include <cstdint>

// Frame kinds.
constexpr int32_t ZR_KIND_CONNECT = 1;    // client: first frame of a new connection
constexpr int32_t ZR_KIND_RESUME = 2;     // client: first frame of a replacement connection, body = key
constexpr int32_t ZR_KIND_HANDSHAKE = 3;  // server: answer to 1 or 2, body = session key
constexpr int32_t ZR_KIND_CLOSE = 4;      // either side ends the session
constexpr int32_t ZR_KIND_DATA = 5;       // numbered data frame
constexpr int32_t ZR_KIND_ACK = 6;        // acknowledgement, Id = the data frame's Id
constexpr int32_t ZR_KIND_KEEPALIVE = 7;  // probe (client) and answer (server)

// Largest body a frame may announce; larger and negative lengths break the connection.
constexpr int32_t ZR_MAX_FRAME_LENGTH = 102400000;

// Id, Kind and Length, each a 32-bit little-endian signed integer.
constexpr size_t ZR_FRAME_HEADER_SIZE = 12;
