// PlayerWindow: the window of tamrel-play (SDL2): shows the mosaic at the
// pace the client delivers its pictures, scaled to the window with its
// aspect kept, and a status line below it (time, speed, direction, mode);
// turns the viewer's keys into the player's commands:
//   space pause/resume, Right/Left one picture forward/backward (step
//   mode), Up/Down speed x2 / /2, B reverse, K key frames only, Home/End
//   first/last picture, Q or Esc quit.
//
// Threads: Open, Run and the destructor on the program's main thread (SDL
// wants its events there); the player plays on a thread of its own and
// only the mosaic's Snapshot and the player's Post and GetStatus cross.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Mosaic.h"
#include "MultiPlayer.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace Tamrel {

class PlayerWindow {
 public:
  static constexpr int kStatusHeight = 16;
  static constexpr int kMinWidth = 400;  // room for the status line

  PlayerWindow(Mosaic& mosaic, MultiPlayer& player);
  ~PlayerWindow();
  PlayerWindow(const PlayerWindow&) = delete;
  PlayerWindow& operator=(const PlayerWindow&) = delete;

  // True when there is a display to open a window on.
  static bool DisplayPresent();
  // Opens the window (title: tamrel-play) at the top left of the screen,
  // as large as the mosaic plus the status line. 0, or 1 with the reason.
  int Open(const std::string& title, std::string& error);
  // Shows and handles keys until done is set (the playback thread ended);
  // the window's close button and Q post kQuit.
  void Run(const std::atomic<bool>& done);

  // The status line's text for a status.
  static std::string StatusText(const MultiPlayer::Status& status);

 private:
  void Render();

  Mosaic& mosaic;
  MultiPlayer& player;
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* picture = nullptr;
  SDL_Texture* status = nullptr;
  int statusWidth = kMinWidth;
  uint64_t shown = UINT64_MAX;  // mosaic updates on screen
  std::string shownStatus;
};

}  // namespace Tamrel
