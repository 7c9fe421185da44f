extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/audio/voice_coders.h"
#include "platform/win/debug_output.h"

namespace platform::audio {

namespace {

// One frame is 240 samples, which is 30 ms at 8000 Hz. Coded frames are copied in and out in at
// most 24 bytes.
constexpr int kSamples = 240;
constexpr int kFrameBytes = 24;

// Messages less severe than warnings have higher level numbers and are dropped. Text longer than
// the 512-byte buffer is cut off.
void LogToDebugOutput(void*, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, args);
  win::WriteDebugOutput(std::string("libavcodec: ") + text);
}

// The codec libraries allocate when they are loaded and do not give that back when they are
// unloaded again: once a module that codes G.723.1 is loaded, they stay for the process's life, so
// that loading and unloading such a module loses nothing. The log callback that points into this
// module goes back to the libraries' own when the module goes.
class LibraryHold {
 public:
  // Finds the shared object that provides avcodec_version and opens it again with RTLD_NOLOAD, so
  // nothing new is loaded. RTLD_NODELETE then keeps that object mapped, and the returned handle is
  // not kept.
  LibraryHold() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&avcodec_version), &info) != 0 && info.dli_fname != nullptr)
      (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  // The default callback is restored only if Route ran.
  ~LibraryHold() {
    if (routed_.load()) av_log_set_callback(&av_log_default_callback);
  }
  // The static once_flag makes the callback install happen once per process, however many coders
  // are built on however many threads.
  void Route() {
    static std::once_flag once;
    std::call_once(once, [this] {
      av_log_set_callback(&LogToDebugOutput);
      routed_ = true;
    });
  }

 private:
  std::atomic<bool> routed_{false};
};

// Built when this module loads and destroyed when it unloads, which is when the destructor
// restores the default log callback.
LibraryHold g_libraries;

void RouteLibraryLog() { g_libraries.Route(); }

}  // namespace

// Owns the three libav objects. The libav free functions accept null pointers, so a State left
// half-built by a failed constructor is still freed correctly.
struct G7231Coder::State {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

// openResult_ keeps the first failure: a missing codec, a failed allocation, an open error or a
// frame-buffer error.
G7231Coder::G7231Coder(bool encoder) : state_(std::make_unique<State>()), openResult_(0) {
  RouteLibraryLog();
  const AVCodec* codec =
      encoder ? avcodec_find_encoder(AV_CODEC_ID_G723_1) : avcodec_find_decoder(AV_CODEC_ID_G723_1);
  if (codec == nullptr) {
    openResult_ = AVERROR_ENCODER_NOT_FOUND;
    return;
  }
  state_->ctx = avcodec_alloc_context3(codec);
  state_->frame = av_frame_alloc();
  state_->packet = av_packet_alloc();
  if (state_->ctx == nullptr || state_->frame == nullptr || state_->packet == nullptr) {
    openResult_ = AVERROR(ENOMEM);
    return;
  }
  AVCodecContext* ctx = state_->ctx;
  ctx->sample_rate = 8000;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&ctx->ch_layout, 1);
  // G.723.1 supports only a few fixed rates, and 6300 selects the 6.3 kbit/s mode.
  if (encoder) ctx->bit_rate = 6300;
  openResult_ = avcodec_open2(ctx, codec, nullptr);
  // avcodec_open2 reports success as a non-negative value, so it is folded to 0 here.
  if (openResult_ > 0) openResult_ = 0;
  // Only the encoder gets a sample buffer of its own, sized once for 240 mono S16 samples. The
  // decoder fills its frame with buffers supplied by the codec.
  if (openResult_ == 0 && encoder) {
    AVFrame* f = state_->frame;
    f->nb_samples = kSamples;
    f->format = AV_SAMPLE_FMT_S16;
    f->sample_rate = 8000;
    av_channel_layout_default(&f->ch_layout, 1);
    openResult_ = av_frame_get_buffer(f, 0);
  }
}

G7231Coder::~G7231Coder() = default;

// stage is 1 until the frame has been sent, 2 while waiting for the packet, and 0 on success. A
// null stage writes to a local instead. The result is 0 or a negative AVERROR code.
int G7231Coder::Encode(const int16_t samples[240], uint8_t frame[24], int* stage) {
  int dummy = 0;
  int& where = stage ? *stage : dummy;
  where = 1;
  if (!ok()) return openResult_ != 0 ? openResult_ : AVERROR(EINVAL);
  AVFrame* f = state_->frame;
  // The encoder may still hold a reference to the previous buffer. In that case
  // av_frame_make_writable gives the frame a new buffer before it is overwritten.
  int r = av_frame_make_writable(f);
  if (r < 0) return r;
  std::memcpy(f->data[0], samples, kSamples * sizeof(int16_t));
  r = avcodec_send_frame(state_->ctx, f);
  if (r < 0) return r;
  where = 2;
  // If the encoder has no packet ready, the negative code it gives, such as AVERROR(EAGAIN), is
  // returned as is.
  r = avcodec_receive_packet(state_->ctx, state_->packet);
  if (r < 0) return r;
  // A packet shorter than 24 bytes leaves zeros at the end of frame, and a longer one is cut to 24
  // bytes.
  std::memset(frame, 0, kFrameBytes);
  std::memcpy(frame, state_->packet->data, std::min(state_->packet->size, kFrameBytes));
  av_packet_unref(state_->packet);
  where = 0;
  return 0;
}

int G7231Coder::Decode(const uint8_t* frame, int bytes, int16_t samples[240], int* stage) {
  int dummy = 0;
  int& where = stage ? *stage : dummy;
  where = 1;
  if (!ok()) return openResult_ != 0 ? openResult_ : AVERROR(EINVAL);
  if (frame == nullptr || bytes <= 0 || bytes > kFrameBytes) return AVERROR(EINVAL);
  // The decoder may read ahead of the frame: it gets a zeroed, padded copy.
  uint8_t padded[kFrameBytes + AV_INPUT_BUFFER_PADDING_SIZE] = {};
  std::memcpy(padded, frame, bytes);
  AVPacket* p = state_->packet;
  // The packet points at the stack copy only for the send call. It is cleared right after, so it
  // never keeps a pointer to this buffer.
  p->data = padded;
  p->size = bytes;
  int r = avcodec_send_packet(state_->ctx, p);
  p->data = nullptr;
  p->size = 0;
  if (r < 0) return r;
  where = 2;
  AVFrame* f = state_->frame;
  r = avcodec_receive_frame(state_->ctx, f);
  if (r < 0) return r;
  // Output is mono, so S16 and S16P both hold the samples contiguously in data[0]. Samples past
  // the decoded count are zeroed, and any past 240 are dropped.
  const int n = std::min(f->nb_samples, kSamples);
  if (f->format == AV_SAMPLE_FMT_S16 || f->format == AV_SAMPLE_FMT_S16P) {
    std::memcpy(samples, f->data[0], n * sizeof(int16_t));
  } else {
    // The frame is released before an unexpected sample format is reported.
    av_frame_unref(f);
    return AVERROR(EINVAL);
  }
  std::fill(samples + n, samples + kSamples, int16_t{0});
  av_frame_unref(f);
  where = 0;
  return 0;
}

}  // namespace platform::audio
