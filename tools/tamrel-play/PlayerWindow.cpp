/*
 * Shows the mosaic with a status line below it in an SDL window and turns key presses into player
 * commands. Open must succeed before Run, whose loop alternates between posting commands for
 * waiting events and calling Render. Render compares the mosaic's update count and the status text
 * with those last drawn, and uploads only the part that changed. Commands are just posted; their
 * effect shows up through a later status or picture.
 */
#include "PlayerWindow.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BitmapFont.h"
#include "Stream.h"

namespace Tamrel {

PlayerWindow::PlayerWindow(Mosaic& mosaic, MultiPlayer& player) : mosaic(mosaic), player(player) {}

// Textures belong to their renderer and go before it; the window goes last. Open may have stopped
// half-way, hence the null checks.
PlayerWindow::~PlayerWindow() {
  if (status != nullptr) SDL_DestroyTexture(status);
  if (picture != nullptr) SDL_DestroyTexture(picture);
  if (renderer != nullptr) SDL_DestroyRenderer(renderer);
  if (window != nullptr) SDL_DestroyWindow(window);
  // SDL's video subsystem stays until the process ends: quitting it
  // unloads the X libraries SDL loaded, which keep memory of their own.
}

bool PlayerWindow::DisplayPresent() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

int PlayerWindow::Open(const std::string& title, std::string& error) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error = std::string("cannot open a window: ") + SDL_GetError();
    return 1;
  }
  // A narrow mosaic still gets a window kMinWidth wide. The status strip keeps this first width
  // when the window is resized.
  const int width = std::max(mosaic.Width(), kMinWidth);
  const int height = mosaic.Height() + kStatusHeight;
  statusWidth = width;
  window = SDL_CreateWindow(title.c_str(), 0, 0, width, height, SDL_WINDOW_RESIZABLE);
  if (window != nullptr) renderer = SDL_CreateRenderer(window, -1, 0);
  if (renderer != nullptr)
    picture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, mosaic.Width(),
                                mosaic.Height());
  if (picture != nullptr)
    status = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, statusWidth,
                               kStatusHeight);
  // Each step above runs only if the one before it succeeded, so this one test covers the whole
  // chain. The destructor frees what was created.
  if (status == nullptr) {
    error = std::string("cannot open a window: ") + SDL_GetError();
    return 1;
  }
  // Pictures are shown 1:1 when the window has the mosaic's size; a
  // scaled window smooths them.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT601);
  return 0;
}

// A negative speed is a divisor: -4 reads "X1/4", 4 reads "X4". Stepping hides the end, and the
// end hides a pause.
std::string PlayerWindow::StatusText(const MultiPlayer::Status& s) {
  char time[32];
  if (s.time >= 0)
    std::snprintf(time, sizeof time, "%.2f S", double(s.time) / 1000.0);
  else
    std::snprintf(time, sizeof time, "-");
  std::string speed = s.speed == 0 ? "UNPACED" : s.speed > 0 ? "X" + std::to_string(s.speed)
                                                             : "X1/" + std::to_string(-s.speed);
  std::string text = std::string(time) + "  " + speed + "  " + (s.direction == kForward ? "FORWARD" : "BACKWARD");
  text += s.stepping ? "  STEP" : s.ended ? "  END" : s.paused ? "  PAUSED" : "  PLAYING";
  if (s.keyFramesOnly) text += "  KEY FRAMES";
  return text;
}

void PlayerWindow::Render() {
  uint64_t updates = 0;
  const uint64_t now = mosaic.Updates();
  const std::string text = StatusText(player.GetStatus());
  if (now == shown && text == shownStatus) return;
  if (now != shown) {
    // The planes follow the header without gaps: for 640x480, u starts 307200 bytes after y and v
    // another 76800 after u. SDL copies the pixels, so the record may go at the end of the block.
    const std::vector<uint8_t> record = mosaic.Snapshot(&updates);
    const uint8_t* y = record.data() + kStreamHeaderLength;
    const int w = mosaic.Width(), h = mosaic.Height();
    const uint8_t* u = y + size_t(w) * h;
    const uint8_t* v = u + size_t(w / 2) * (h / 2);
    SDL_UpdateYUVTexture(picture, nullptr, y, w, u, w / 2, v, w / 2);
    // Takes the count that came with the snapshot, not `now`, as the mosaic may have changed
    // between the two calls.
    shown = updates;
  }
  if (text != shownStatus) {
    std::vector<uint8_t> strip(size_t(statusWidth) * kStatusHeight, 16);
    BitmapFont::Draw(strip.data(), statusWidth, kStatusHeight, statusWidth, 4, (kStatusHeight - 7) / 2, text, 235);
    // Neutral chroma keeps the strip grey; one buffer serves both chroma planes.
    std::vector<uint8_t> chroma(size_t(statusWidth / 2) * (kStatusHeight / 2), 128);
    SDL_UpdateYUVTexture(status, nullptr, strip.data(), statusWidth, chroma.data(), statusWidth / 2, chroma.data(),
                         statusWidth / 2);
    shownStatus = text;
  }
  int width = 0, height = 0;
  SDL_GetRendererOutputSize(renderer, &width, &height);
  const int area = std::max(1, height - kStatusHeight);
  // The smaller ratio keeps the whole mosaic visible in its proportions: 640x480 in an area of
  // 1280x480 gives 1, with 320 black columns on either side.
  const double fit = std::min(double(width) / mosaic.Width(), double(area) / mosaic.Height());
  SDL_Rect to;
  to.w = std::max(1, int(mosaic.Width() * fit + 0.5));
  to.h = std::max(1, int(mosaic.Height() * fit + 0.5));
  to.x = (width - to.w) / 2;
  to.y = (area - to.h) / 2;
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  SDL_RenderCopy(renderer, picture, nullptr, &to);
  SDL_Rect line = {0, height - kStatusHeight, statusWidth, kStatusHeight};
  SDL_RenderCopy(renderer, status, nullptr, &line);
  SDL_RenderPresent(renderer);
}

// The 10 ms wait bounds how late a new picture or `done` is noticed when no event comes. Quitting
// only posts a command, so the window keeps drawing until `done` is set.
void PlayerWindow::Run(const std::atomic<bool>& done) {
  while (!done.load()) {
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, 10) != 0) {
      do {
        if (event.type == SDL_QUIT) player.Post(MultiPlayer::Command::kQuit);
        // No real update count reaches this value, so Render cannot return early.
        if (event.type == SDL_WINDOWEVENT) shown = UINT64_MAX;  // draw again
        // In a do-while loop, continue jumps to the condition, so the next event is still polled.
        if (event.type != SDL_KEYDOWN) continue;
        switch (event.key.keysym.sym) {
          case SDLK_SPACE: player.Post(MultiPlayer::Command::kPause); break;
          case SDLK_RIGHT: player.Post(MultiPlayer::Command::kStepForward); break;
          case SDLK_LEFT: player.Post(MultiPlayer::Command::kStepBackward); break;
          case SDLK_UP: player.Post(MultiPlayer::Command::kFaster); break;
          case SDLK_DOWN: player.Post(MultiPlayer::Command::kSlower); break;
          case SDLK_b: player.Post(MultiPlayer::Command::kReverse); break;
          case SDLK_k: player.Post(MultiPlayer::Command::kKeyFrames); break;
          case SDLK_HOME: player.Post(MultiPlayer::Command::kHome); break;
          case SDLK_END: player.Post(MultiPlayer::Command::kEnd); break;
          case SDLK_q:
          case SDLK_ESCAPE: player.Post(MultiPlayer::Command::kQuit); break;
          default: break;
        }
      } while (SDL_PollEvent(&event) != 0);
    }
    Render();
  }
}

}  // namespace Tamrel
