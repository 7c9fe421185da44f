/*
 * Places provider paths below the data root and creates its folders.
 */
#include "sppaths.h"

#include "platform/win/paths.h"

std::string SpPath(std::string_view windowsPath) { return platform::win::MapDrivePath(windowsPath, true); }

bool SpCreateFolders() {
  bool ok = true;
  // SpPath runs before && ok, so each folder is tried even after one fails.
  for (const char* folder : {kSpLogFolder, kSpTableFolder}) ok = !SpPath(folder).empty() && ok;
  return ok;
}
