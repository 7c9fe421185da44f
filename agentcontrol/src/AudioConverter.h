// The audio converter the toolbar's Adpcm2Wav and Wav2Adpcm use: an object made by its class
// through the class registry. This module serves the class: WAVE (16-bit PCM, mono, 8 kHz) to the
// voice mail's 4-bit ADPCM and back, with the SDK's ADPCM decoder and the encoder that matches it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/registrar.h"

namespace agentcontrol {

// After the seven members of IDispatch: WAVE to ADPCM, then ADPCM to WAVE, each with the
// destination path first; S_OK on success.
struct IAudioConverter : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIID = platform::com::MakeGuid("{55DB17BC-95E7-4F04-A2BD-5A7B10149B3D}");
  virtual HRESULT Wav2Adpcm(BSTR destination, BSTR source) = 0;
  virtual HRESULT Adpcm2Wav(BSTR destination, BSTR source) = 0;

 protected:
  ~IAudioConverter() = default;
};
inline constexpr IID IID_IAudioConverter = IAudioConverter::kIID;
inline constexpr CLSID CLSID_AudioConverter = platform::com::MakeGuid("{492F5F17-2E1D-4966-BC43-C3C2456C7C45}");

// Makes the converter by its class (in process).
HRESULT CreateAudioConverter(IAudioConverter** converter);

// ADPCM: two codes a byte, low nibble first, decoded from the initial state as one stream.
std::vector<int16_t> DecodeAdpcm(const uint8_t* data, size_t size);
// The codes whose decoding comes closest to `samples`, sample by sample (an odd count gets a
// silent last code).
std::vector<uint8_t> EncodeAdpcm(const std::vector<int16_t>& samples);
// The samples of a WAVE image holding 16-bit PCM, mono, 8000 Hz; false for anything else.
bool ParsePcmWave(const uint8_t* data, size_t size, std::vector<int16_t>* samples);
// The WAVE image (44-byte header) of `samples`.
std::vector<uint8_t> PcmWaveImage(const std::vector<int16_t>& samples);

class CAudioConverter : public platform::com::ObjectRoot<IAudioConverter> {
 public:
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;
  HRESULT Wav2Adpcm(BSTR destination, BSTR source) override;
  HRESULT Adpcm2Wav(BSTR destination, BSTR source) override;
};

// The class's key (InprocServer32 naming the module) for the module's registration.
platform::com::RegScript AudioConverterScript();

}  // namespace agentcontrol
