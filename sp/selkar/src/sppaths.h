// Where the provider's files live: the Windows folders it names, below the data root
// (platform::win::MapDrivePath: one root from VX_DATA_ROOT, names folded to lower case).
#pragma once

#include <string>
#include <string_view>

// The log folder and the folder of the tables and the properties file.
constexpr const char* kSpLogFolder = "\\zidovizu\\log\\";
constexpr const char* kSpTableFolder = "\\ZidoVizu\\SP\\Selkar\\";

// The place of a provider path ("\zidovizu\log\SIPlog.txt") below the data root, with its folders
// created; "" when it cannot be mapped or the folders cannot be made.
std::string SpPath(std::string_view windowsPath);
// Creates the provider's folders (at start, so that no save finds its folder missing). False
// when one of them cannot be made.
bool SpCreateFolders();
