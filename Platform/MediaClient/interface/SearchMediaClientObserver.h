// SearchMediaClientObserver: implemented by the host, called by the search
// client.
//
// Threads: OnVideo comes from the media thread (one media thread) or from the
// presentation thread (two or more); OnAudio, OnData, OnResumeStreaming and
// OnPlaybackEnd from media threads; OnPauseStreaming from the host thread that
// pushed; OnStartStreaming and OnStopStreaming from the thread that called
// Step. With several media threads calls arrive on several threads at once.
// No client lock is held during a call, so a callback may call the client.
#pragma once

#include <cstdint>

#include "Stream.h"
#include "TamrelExport.h"

namespace Tamrel {

class SearchMediaClient;


class TAMREL_API SearchMediaClientObserver {
 public:
  SearchMediaClientObserver() = default;
  SearchMediaClientObserver& operator=(const SearchMediaClientObserver&) { return *this; }

  // A decoded or raw video frame. Non-zero: the host keeps it and releases it
  // through the allocator later; 0: the client gives it back.
  virtual int OnVideo(SearchMediaClient* client, Stream* frame) = 0;
  // An audio frame, as OnVideo.
  virtual int OnAudio(SearchMediaClient* client, Stream* frame) = 0;
  // A data sample (type 3); it stays the client's and is given back after the call.
  virtual void OnData(SearchMediaClient* client, Stream* sample) = 0;
  // The requested range has been played: the tag of the sample that ended
  // it, and its end value record (0 without one).
  virtual void OnPlaybackEnd(SearchMediaClient* client, const uint8_t& tag, uint32_t endValue) = 0;
  // The host is to stream from the first time towards the second.
  virtual void OnStartStreaming(SearchMediaClient* client, const int64_t& from, const int64_t& to) = 0;
  // The host is to stop what it streams now.
  virtual void OnStopStreaming(SearchMediaClient* client) = 0;
  virtual void OnResumeStreaming(SearchMediaClient* client) = 0;
  virtual void OnPauseStreaming(SearchMediaClient* client) = 0;

 protected:
  SearchMediaClientObserver(const SearchMediaClientObserver&) = default;
  ~SearchMediaClientObserver() = default;
};

}  // namespace Tamrel
