// Where the drive-rooted Windows paths of the system live on this machine.
//
// Every drive-rooted path ("\ZidoVizu\log\", "c:\Test_Log.txt", the Windows folder, the user's
// application-data folder) maps below one data root: $VX_DATA_ROOT, else $XDG_DATA_HOME/vexa, else
// ~/.local/share/vexa. The drive letter is dropped and every path component is folded to lower case
// (ASCII letters), so "\ZidoVizu", "\zidovizu" and "\Zidovizu" are one folder. Narrow paths are in the
// ANSI code page; the mapped paths are UTF-8.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform::win {

// The data root (not created).
std::string DataRoot();

// Maps a drive-rooted Windows path ("X:\a\b", "\a\b"; '/' is accepted as a separator too) to its
// place below the data root. "." and empty components are dropped and ".." never climbs above the
// root. A trailing separator is kept. Returns "" for a relative path, a UNC path ("\\server\...") or
// text with a NUL. With `createDirectories` the folders leading to the path (and the path itself when
// it ends with a separator) are created, mode 0700; the call returns "" when that fails.
std::string MapDrivePath(std::string_view windowsPath, bool createDirectories = false);

// True for a path MapDrivePath takes: "X:" or a single leading '\'.
bool IsDriveRootedPath(std::string_view path);

// What a file function does with a path it is given: a drive-rooted Windows path is mapped (with its
// folders created), an absolute native path ("/..." without backslashes) is kept, and a relative path
// stays relative with '\' turned into '/'.
std::string ResolvePath(std::string_view path);

// The Windows-form names of the special folders; callers append to them and map the result.
std::string WindowsFolder();  // GetWindowsDirectory
std::string AppDataFolder();  // the user's application-data folder

// True when a name that comes from outside is a plain file name: not empty, no '\' or '/', no ':',
// no "..", no NUL and no control characters.
bool IsBareFileName(std::string_view name);

// What OpenBeneath does besides the walk (bits, 0 for nothing).
enum BeneathOptions : unsigned {
  // A folder missing on the way is made (mode 0700).
  kBeneathMakeFolders = 1u << 0,
  // Only a regular file with no other name is opened: a folder gives EISDIR, another kind of file
  // EINVAL, a file with more than one name (a hard link, which may stand for a file anywhere on
  // the file system) EMLINK. O_TRUNC truncates only after these checks.
  kBeneathSoleRegularFile = 1u << 1,
};

// Opens `relative` ('/'-separated; empty and "." components skipped) below the open directory
// `dirfd` without following a symbolic link at any component and without climbing out: every
// component but the last is opened as a directory with O_NOFOLLOW, the last with `flags` plus
// O_NOFOLLOW and O_CLOEXEC (and `mode` when it creates). Returns the descriptor, or -1 with errno
// (EACCES for a ".." component, EINVAL for an empty path or a NUL, ELOOP when the file or a folder
// on the way is a symbolic link, ENOTDIR when a component on the way is no folder).
// With `parent` the directory holding the last component stays open there (else -1) and `leaf`
// gets that component's name, for unlinkat and the like.
int OpenBeneath(int dirfd, std::string_view relative, int flags, mode_t mode = 0, int* parent = nullptr,
                std::string* leaf = nullptr, unsigned options = 0);
// An absolute path opened from "/" by the same rules: no component may be a link.
int OpenWithoutLinks(std::string_view path, int flags, mode_t mode = 0, int* parent = nullptr,
                     std::string* leaf = nullptr);

// The per-user runtime directory for lock files and the like: $VX_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR, else /tmp/vexa-<uid>. Created (with its missing parents) mode 0700 when
// missing; "" when it cannot be made or is not a private directory of this user, and then
// `problem` (when given) says which folder and why.
std::string RuntimeDirectory(std::string* problem = nullptr);

}  // namespace platform::win
