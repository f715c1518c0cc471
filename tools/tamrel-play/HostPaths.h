// HostPaths: what a host of the client checks about paths before it plays:
// whether a plug-in directory exists and holds modules, and the wide
// string form the client takes a directory in.
//
// Stateless; safe from any thread.
#pragma once

#include <string>

namespace Tamrel {

class HostPaths {
 public:
  // UTF-8 decoded to wide characters; a byte that does not start a
  // well-formed sequence passes as it is.
  static std::wstring Widen(const std::string& text);
  static bool IsDirectory(const std::string& path);
  // True when dir has a regular file in it: the client loads nothing else.
  static bool HoldsFiles(const std::string& dir);
  // The plug-in directory to use: given (checked), else the one found
  // beside the program. Empty with the reason in error when there is none.
  static std::string PluginDirFor(const std::string& given, std::string& error);
};

}  // namespace Tamrel
