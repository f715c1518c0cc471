/*
 * Appends raw samples behind a 44-byte header that is written twice: with a data size of zero when
 * the first raw audio frame fixes the layout, and again in Close, once bytes is final. A channels
 * value of 0 means that no header exists yet. An error set by Put stays, so a later Close reports
 * failure too.
 */
#include "WavWriter.h"

#include <cerrno>
#include <cstring>

#include "Stream.h"

namespace Tamrel {

namespace {

void Put16(uint8_t* at, uint16_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

}  // namespace

WavWriter::~WavWriter() { Close(); }

int WavWriter::Open(const std::string& given) {
  path = given;
  file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return 1;
  }
  return 0;
}

bool WavWriter::WriteHeader() {
  uint8_t header[44] = {};
  std::memcpy(header, "RIFF", 4);
  // Counts what follows the first 8 bytes: 1000 bytes of samples give 1036.
  Put32(header + 4, uint32_t(36 + bytes));
  std::memcpy(header + 8, "WAVEfmt ", 8);
  Put32(header + 16, 16);
  Put16(header + 20, 1);  // PCM
  Put16(header + 22, channels);
  Put32(header + 24, rate);
  Put32(header + 28, rate * channels * 2);
  Put16(header + 32, uint16_t(channels * 2));
  Put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  Put32(header + 40, uint32_t(bytes));
  // Seeking back to the end lets the next Put append instead of overwriting samples.
  return std::fseek(file, 0, SEEK_SET) == 0 && std::fwrite(header, 1, sizeof header, file) == sizeof header &&
         std::fseek(file, 0, SEEK_END) == 0;
}

bool WavWriter::Put(const Stream& frame) {
  if (file == nullptr) {
    error = "the WAV file is not open";
    return false;
  }
  // Other records are skipped with true, since false means failure.
  if (frame.type != kStreamAudio || frame.encoded != 0) return true;
  const AudioRawDesc desc = frame.desc.audioRaw;
  if (desc.bitsPerSample != 16 || desc.channels == 0 || desc.sampleRate == 0) {
    error = "the sound is not 16-bit PCM";
    return false;
  }
  if (channels == 0) {
    channels = desc.channels;
    rate = desc.sampleRate;
    if (!WriteHeader()) {
      error = "cannot write " + path;
      return false;
    }
  } else if (desc.channels != channels || desc.sampleRate != rate) {
    error = "the sound changes its layout";
    return false;
  }
  if (std::fwrite(frame.Payload(), 1, frame.payloadLength, file) != frame.payloadLength) {
    error = "cannot write " + path;
    return false;
  }
  bytes += frame.payloadLength;
  return true;
}

int WavWriter::Close() {
  if (file == nullptr) return error.empty() ? 0 : 1;
  // Without any audio frame the header is skipped and the file stays empty.
  const bool ok = (channels == 0 || WriteHeader()) && std::fclose(file) == 0;
  file = nullptr;
  if (!ok && error.empty()) error = "cannot write " + path;
  return ok && error.empty() ? 0 : 1;
}

}  // namespace Tamrel
