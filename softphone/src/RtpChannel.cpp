/*
 * Runs one direction of a call's audio on its own thread. CMediaStream::ThreadMain calls
 * CRTPChannel::Run, which maps the codec type to an RTP payload type and has Init open a codec and
 * an audio device, then loops until stopped. The transmit loop encodes captured audio into packets
 * for the session. The receive loop pulls packets from the session's jitter buffer and decodes
 * them for playback. Stop sets stop_, wakes stopEvent_'s waits and stops the audio channel, and
 * both loops check stop_ after each step.
 */
#include "RtpChannel.h"

#include <algorithm>
#include <cstring>

#include "CantivoMgr.h"
#include "CantivoSettings.h"
#include "RtpSession.h"
#include "audio_channel.h"

namespace {

// Counts the stream threads currently inside Run, across all streams; Running reports it.
std::atomic<int32_t> g_running{0};

// A codec object of `payloadType` for `direction` (CCodec::kEncoder or kDecoder); null for a
// payload type without one.
std::unique_ptr<CCodec> MakeCodec(int32_t payloadType, int32_t direction) {
  // RTP static payload types: 0 G.711 u-law, 8 G.711 A-law, 4 G.723.1, 18 G.729.
  switch (payloadType) {
    case 4:
      return std::make_unique<CCodecG723>(direction);
    case 0:
      return std::make_unique<CCodecG711>(direction);
    case 8:
      return std::make_unique<CCodecG711A>(direction);
    case 18:
      return std::make_unique<CCodecG729>(direction);
    default:
      return nullptr;
  }
}

}  // namespace

MediaCodecInfo MediaCodecFor(int32_t codecType) {
  // Codec types 15 and 16 map to G.729 like 11. Any unmapped type gives kInvalidPayloadType, which
  // Run rejects with E_FAIL.
  switch (codecType) {
    case 4:
      return {0, "G711", "G.711 ulaw"};
    case 5:
      return {8, "G711A", "G.711 alaw"};
    case 9:
      return {4, "G723.1", "G.7231"};
    case 11:
    case 15:
    case 16:
      return {18, "G729", "G.729"};
    default:
      return {kInvalidPayloadType, "Unknown Codec", "Invalid"};
  }
}

CRTPChannel::CRTPChannel(int32_t direction, CRTPSession* session) : session_(session), direction_(direction) {}

CRTPChannel::~CRTPChannel() {
  // The audio channel is taken out under audioMu_ and closed after the lock is released.
  stop_.store(1);
  std::unique_ptr<CAudioChannel> audio;
  {
    std::lock_guard<std::mutex> lock(audioMu_);
    audio = std::move(audio_);
  }
  if (audio != nullptr) audio->Close();
  audio.reset();
  codec_.reset();
}

void CRTPChannel::Stop() {
  stop_.store(1);
  stopEvent_.Set();
  // Pairs with Init: either Init sees stop_ already set after installing audio_, or this sees the
  // installed audio_ and stops it.
  std::lock_guard<std::mutex> lock(audioMu_);
  if (audio_ != nullptr) audio_->Stop();
}

int32_t CRTPChannel::PutEchoReference(int16_t* samples, int32_t count) {
  if (samples == nullptr || count <= 0 || session_ == nullptr) return -1;
  return session_->PutEchoReference(samples, count);
}

int32_t CRTPChannel::SuppressEcho(int16_t* samples, int32_t count) {
  if (stop_.load() != 0 || session_ == nullptr) return -1;
  return session_->SuppressEcho(samples, count);
}

HRESULT CRTPChannel::Run(int32_t codecType) {
  const MediaCodecInfo info = MediaCodecFor(codecType);
  cantivo::Log("CRTPSession\t%s, using code:%s.\n", direction_ == kReceive ? "Reverse" : "Forward", info.logName);
  if (info.payloadType == kInvalidPayloadType) {
    cantivo::Log("Invalid payload type");
    return E_FAIL;
  }
  // kInitFailed when no codec or no audio device could be had; the loop then never runs.
  if (Init(info.payloadType) != 0) return kInitFailed;
  if (direction_ == kReceive) {
    ReceiveLoop();
  } else {
    TransmitLoop();
  }
  return S_OK;
}

int32_t CRTPChannel::Init(int32_t payloadType) {
  payloadType_.store(payloadType);
  const bool transmit = direction_ == kTransmit;
  std::unique_ptr<CCodec> codec = MakeCodec(payloadType, transmit ? CCodec::kEncoder : CCodec::kDecoder);
  auto audio = std::make_unique<CAudioChannel>(transmit ? CAudioChannel::kCapture : CAudioChannel::kPlayback);
  if (codec == nullptr) return -1;

  char name[261] = {};
  GetAudioDevice(name, sizeof name);
  // Tries the chosen device first. If it fails and is not already the default for this direction
  // (0 for capture, 1 for playback), the default device is opened by an empty name.
  int32_t rc = audio->Open(name);
  if (rc != 0) {
    cantivo::Log("Err, Can not open %s for ring", name);
    if (!IsDefaultDevice(transmit ? 0 : 1, name)) {
      rc = audio->Open("");
      if (rc != 0) cantivo::Log("Err, Can not open default sound device for ring");
    }
  }
  // Neither device opened: the host is notified of an audio device fault, with
  // CANTIVO_DEVICE_AUDIO in the first word of the payload and zeros after it.
  if (rc != 0) {
    int32_t payload[12] = {CANTIVO_DEVICE_AUDIO};
    CantivoNotify(CANTIVO_NOTIFY_DEVICE, payload);
    return -1;
  }
  codec->OpenCodec();
  codec->SetAudioChannel(audio.get());
  codec->SetOwner(this);
  codec_ = std::move(codec);
  if (!transmit) audio->SetPlayoutDepth(kPlayoutDepthBytes);
  std::lock_guard<std::mutex> lock(audioMu_);
  audio_ = std::move(audio);
  // A stop that came while the device opened still wakes it.
  if (stop_.load() != 0) audio_->Stop();
  return 0;
}

bool CRTPChannel::SwitchDecoder(int32_t payloadType) {
  // Builds a decoder on the existing audio channel; assigning codec_ frees the old decoder.
  std::unique_ptr<CCodec> codec = MakeCodec(payloadType, CCodec::kDecoder);
  if (codec == nullptr) return false;
  codec->OpenCodec();
  codec->SetAudioChannel(audio_.get());
  codec->SetOwner(this);
  codec_ = std::move(codec);
  return true;
}

void CRTPChannel::TransmitLoop() {
  if (stop_.load() != 0) {
    cantivo::Log("CRTPChannel\tTransmit thread terminated on start up.\n");
    return;
  }
  cantivo::Log("CRTPChannel Transmit thread start up.");
  // Pauses kStartDelayMs before sending; Stop cuts the pause short.
  stopEvent_.Wait(kStartDelayMs);

  const int32_t frames = codec_->FramesPerBlock();
  // A codec that reports 0 frame bytes is taken as 8, so packet sizing and frame counting never
  // divide by zero.
  const int32_t frameBytes = codec_->FrameBytes() != 0 ? codec_->FrameBytes() : 8;
  CRTPPacket packet(frames * frameBytes);
  int32_t payloadType = payloadType_.load();
  if (payloadType == kInvalidPayloadType) payloadType = 4;
  bool silent = true;
  int32_t filled = 0;
  int32_t count = 0;
  uint32_t timestamp = 0;
  cantivo::Log("Start sending....");
  for (;;) {
    int32_t produced = 0;
    // Encode appends after the bytes already filled, and `produced` is what it added; a non-zero
    // result ends the loop.
    if (codec_->Encode(packet.GetPayloadPtr() + filled, &produced) != 0) break;
    while (session_->IsSendMuted() && stop_.load() == 0) stopEvent_.Wait(kMuteWaitMs);
    if (stop_.load() != 0) break;
    // The timestamp moves by one block on each pass, sent or not. For example, 80 samples a frame
    // and 2 frames a block move it by 160.
    timestamp += static_cast<uint32_t>(codec_->SamplesPerFrame() * frames);
    if (silent && produced > 0) {
      silent = false;
      cantivo::Log("AVPRTP\tTransmit start of talk burst: ts=%d\n", static_cast<int32_t>(timestamp));
    } else if (!silent && produced == 0) {
      silent = true;
      if (filled > 0) count = frames;
      cantivo::Log("AVPRTP\tTransmit  end  of talk burst: 0x%lx", static_cast<unsigned long>(timestamp));
    }
    if (produced == 0) {
      packet.SetTimestamp(timestamp);
    } else {
      if (filled == 0) packet.SetTimestamp(timestamp);
      filled += produced;
      // A 2-byte G.729 frame closes the packet at once.
      if (payloadType == 18 && produced == 2) {
        count = frames;
      } else {
        // Frames are counted by rounding bytes up: 25 bytes at 10 bytes a frame count as 3.
        count += (produced + frameBytes - 1) / frameBytes;
      }
    }
    bool send = false;
    if (count >= frames) {
      packet.SetPayloadLength(filled);
      packet.SetPayloadType(payloadType);
      filled = 0;
      count = 0;
      send = true;
    }
    // A false result from SendData ends the loop; after each send the packet starts empty.
    if (send || (silent && packet.GetPayloadLength() > 0)) {
      if (!session_->SendData(packet)) break;
      packet.SetPayloadLength(0);
      filled = 0;
      count = 0;
    }
    if (stop_.load() != 0) break;
  }
  cantivo::Log("CRTPChannel Transmit thread ended.");
}

void CRTPChannel::ReceiveLoop() {
  if (stop_.load() != 0) {
    cantivo::Log("CRTPChannel Receive thread terminated on start up");
    return;
  }
  cantivo::Log("CRTPChannel Receive thread start up.");
  const int32_t samples = codec_->SamplesPerFrame();
  const uint32_t step = static_cast<uint32_t>(std::max(samples, 160));
  const uint32_t delay = cantivo::GetMachineSetting(cantivo::kRtpMaxDelay, 240);
  const uint32_t extra = cantivo::GetMachineSetting(cantivo::kExtraJitterSize, 0);
  // Sizes the jitter buffer as delay / step + 2 frames, plus the extra setting. For example, delay
  // 240 with 80 samples a frame: the step is 160, giving 1 + 2 = 3 frames. A codec with no samples
  // a frame gets 1 frame plus the extra.
  const uint32_t frames = (samples > 0 ? delay / step + 2 : 1) + extra;
  session_->SetJitterBuffer(delay, frames);

  // The play timestamp passed to Receive moves by a step on each empty read and each decoded
  // frame, and restarts from each packet's timestamp.
  uint32_t play = 0;
  mismatchCount_ = 0;
  CRTPPacket packet(kReceivePayload);
  try {
    for (;;) {
      if (!session_->Receive(play, packet)) break;
      if (packet.GetPayloadLength() == 0) {
        play += step;
      } else {
        play = packet.GetTimestamp();
        const int32_t got = packet.GetPayloadType();
        const int32_t expected = payloadType_.load();
        // A packet of another payload type is dropped. From kMismatchLimit in a row onward, each
        // such packet tries to switch the decoder to its type, and only a type MakeCodec knows
        // succeeds.
        if (got != expected) {
          ++mismatchCount_;
          if (mismatchCount_ < kMismatchLimit) {
            cantivo::Log("AVPRTP\tPayload type mismatch: expected %d, got %d. Ignoring packet.", expected, got);
          } else if (SwitchDecoder(got)) {
            // Another of the three codecs: its decoder takes over. Any other payload (comfort
            // noise, telephone events, ...) goes on being dropped.
            payloadType_.store(got);
            mismatchCount_ = 0;
            cantivo::Log("AVPRTP\tResetting expected payload type to %d.", got);
          }
        } else {
          mismatchCount_ = 0;
        }
        // A non-zero count means this packet is not decoded. After a switch the count is 0, so the
        // packet that caused the switch is decoded.
        if (mismatchCount_ != 0) {
          cantivo::Log("AVPRTP\tPayload type mismatch %d times.", mismatchCount_);
        } else {
          const uint8_t* p = packet.GetPayloadPtr();
          int32_t left = packet.GetPayloadLength();
          bool ok = true;
          // Decodes frame by frame, with `used` clamped to what is left. A decoder that takes
          // nothing, or fails, ends this packet.
          while (left > 0 && stop_.load() == 0 && ok) {
            int32_t used = 0;
            ok = codec_->Decode(p, left, &used) == 0;
            play += step;
            if (used <= 0) break;
            used = std::min(used, left);
            p += used;
            left -= used;
          }
        }
      }
      if (stop_.load() != 0) break;
    }
  } catch (...) {
    cantivo::Log("CRTPChannel:Receive thread exception occur!\n\n");
  }
  cantivo::Log("CRTPChannel Receive thread ended.");
}

// ---------------------------------------------------------------------------------------------

CMediaStream::CMediaStream(CRTPSession* session, int32_t codecType, int32_t direction)
    : session_(session),
      channel_(std::make_unique<CRTPChannel>(direction, session)),
      codecType_(codecType),
      direction_(direction) {}

CMediaStream::~CMediaStream() = default;

// The HRESULT of Run becomes the thread's exit code, or -1 when `param` is null.
unsigned CMediaStream::ThreadMain(void* param) {
  auto* stream = static_cast<CMediaStream*>(param);
  if (stream == nullptr) {
    cantivo::Log("Invalid thread parameter, quit\n.");
    return static_cast<unsigned>(-1);
  }
  g_running.fetch_add(1);
  const HRESULT hr = stream->channel_->Run(stream->codecType_);
  g_running.fetch_sub(1);
  return static_cast<unsigned>(hr);
}

int32_t CMediaStream::Running() { return g_running.load(); }
