/*
 * Ties a media id to each client's lifetime and computes the streams to stop and to start as two
 * opposite set differences.
 */
#include "MediaClient.h"

#include "../platform/MediaId.h"

namespace Tamrel {

MediaClient::MediaClient() : mediaId(CreateMediaId()) {}

MediaClient::~MediaClient() { DestroyMediaId(mediaId); }

void MediaClient::GetStopStreams(const std::set<StreamId>& current, const std::set<StreamId>& next,
                                 std::set<StreamId>& output) {
  if (&output == &next) {
    // Erasing next's elements from itself would leave nothing of current.
    std::set<StreamId> result = current;
    for (const StreamId& id : next) result.erase(id);
    output.swap(result);
    return;
  }
  // When output is current itself, erasing in place is enough: current {1,2} and next {2,3} leave
  // {1}.
  if (&output != &current) output = current;
  for (const StreamId& id : next) output.erase(id);
}

void MediaClient::GetStartStreams(const std::set<StreamId>& current, const std::set<StreamId>& next,
                                  std::set<StreamId>& output) {
  // Copying next into output here would overwrite current before its ids were erased, so the
  // result is built apart.
  if (&output == &current) {
    std::set<StreamId> result = next;
    for (const StreamId& id : current) result.erase(id);
    output.swap(result);
    return;
  }
  if (&output != &next) output = next;
  for (const StreamId& id : current) output.erase(id);
}

}  // namespace Tamrel
