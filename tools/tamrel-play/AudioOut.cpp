/*
 * Queues raw audio records on an SDL device that the first of them opens. The `tried` flag allows
 * one opening attempt, so after a failure `device` stays 0 and later sound is dropped while Put
 * still returns true.
 */
#include "AudioOut.h"

#include <SDL.h>

#include "Stream.h"

namespace Tamrel {

AudioOut::~AudioOut() {
  if (device != 0) SDL_CloseAudioDevice(device);
}

bool AudioOut::Put(const Stream& frame) {
  if (frame.type != kStreamAudio || frame.encoded != 0) return true;
  const AudioRawDesc desc = frame.desc.audioRaw;
  if (!tried) {
    tried = true;
    if (desc.bitsPerSample != 16) {
      warning = "the sound is not 16-bit PCM: not played";
      return true;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      warning = std::string("no sound device: ") + SDL_GetError();
      return true;
    }
    SDL_AudioSpec want = {};
    want.freq = int(desc.sampleRate);
    want.format = AUDIO_S16SYS;
    want.channels = uint8_t(desc.channels);
    want.samples = 1024;
    // With no obtained spec asked for, SDL converts from the wanted format itself, whatever the
    // hardware uses.
    device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (device == 0) {
      warning = std::string("no sound device: ") + SDL_GetError();
      return true;
    }
    // SDL opens a device paused; without this the queue would never play.
    SDL_PauseAudioDevice(device, 0);
  }
  if (device != 0) SDL_QueueAudio(device, frame.Payload(), frame.payloadLength);
  return true;
}

}  // namespace Tamrel
