/*
 * Checks plug-in directories and widens text for the player. PluginDirFor tests a given directory
 * with IsDirectory and HoldsFiles and does not fall back to the search when it fails; PlayOptions
 * searches only when none is given.
 */
#include "HostPaths.h"

#include <dirent.h>
#include <sys/stat.h>

#include "PlayOptions.h"

namespace Tamrel {

std::wstring HostPaths::Widen(const std::string& text) {
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // The mask strips the length bits from the lead byte. For C3 A9, extra is 1 and the mask 0x1F,
    // leaving 3; the next byte adds 0x29, so 3 << 6 | 0x29 = 0xE9.
    uint32_t code = extra == 0 ? lead : lead & (0x3Fu >> extra);
    // A sequence cut off by the end of the text fails here, before the loop could read past it.
    bool wellFormed = i + extra < text.size();
    for (size_t k = 1; wellFormed && k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      wellFormed = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3Fu);
    }
    if (wellFormed) {
      out += wchar_t(code);
      i += extra + 1;
    } else {
      // Only the lead byte is consumed, so the bytes after it are tried afresh: C3 41 yields 0xC3
      // and then A.
      out += wchar_t(lead);
      ++i;
    }
  }
  return out;
}

bool HostPaths::IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool HostPaths::HoldsFiles(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info;
    const std::string path = dir + "/" + entry->d_name;
    // Links are followed, so a link to a regular file counts, while the entries for the directory
    // itself and its parent do not.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

std::string HostPaths::PluginDirFor(const std::string& given, std::string& error) {
  if (!given.empty()) {
    if (!IsDirectory(given)) {
      error = "codec plug-in directory " + given + " does not exist";
      return {};
    }
    if (!HoldsFiles(given)) {
      error = "codec plug-in directory " + given + " holds no plug-in module";
      return {};
    }
    return given;
  }
  const std::string found = PlayOptions::FindPluginDir();
  if (found.empty()) {
    std::string looked;
    for (const std::string& dir : PlayOptions::DefaultPluginDirs()) looked += (looked.empty() ? "" : ", ") + dir;
    error = std::string("cannot find the codec plug-in ") + PlayOptions::kCodecModule + " (looked in " + looked +
            "); give its directory with --plugins DIR";
  }
  return found;
}

}  // namespace Tamrel
