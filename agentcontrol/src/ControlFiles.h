// Files a container names for the voice-mail members and the audio converter. They lie in the page
// folder, a folder of their own apart from the control's phone books, settings and log, and are
// reached from the folder's descriptor without following a link, so that a page can neither read
// nor overwrite anything else. What pages write there is bounded, per file and for the folder, and
// a file is replaced only when the control made it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace agentcontrol {

// The page folder: "\VexaAgentPages\" below the data root unless set. Without a trailing '/'.
std::string PageFolder();
// Another page folder (tests); empty: the default again.
void SetPageFolder(std::string folder);

// How much a page may write: bytes per file ($VX_AGENT_PAGE_FILE_MB, 64 MiB by default) and for
// the whole folder ($VX_AGENT_PAGE_FOLDER_MB, 512 MiB), read at each use.
struct PageLimits {
  uint64_t fileBytes = 0;
  uint64_t folderBytes = 0;
};
PageLimits CurrentPageLimits();

// What the files below the page folder take, each counted in whole blocks of 4 KiB and at least
// one (so that empty files count as well); links are not followed.
uint64_t PageFolderUsage();

// The place inside the page folder that `name` gives, relative to the folder: a relative name is
// taken from the folder, a drive-rooted Windows path is mapped below the data root, an absolute
// path must start with the folder (as set or as resolved). False, with a message for the log, for
// an empty name, a NUL, a ".." component, the folder itself or a place outside it.
bool PathInPageFolder(const std::string& name, std::string* relative, std::string* error);

// An open file of the page folder; the descriptor and its folder close with the object.
class PageFile {
 public:
  PageFile() = default;
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  ~PageFile();

  // Opens an existing regular file with no other name (no hard link) for reading.
  bool OpenSource(const std::string& name, std::string* error);
  // Makes a new file (mode 0600) of `bytes` bytes, the most that will be written into it (a file
  // of that size without its blocks yet: its room is taken at once): refused when the file would
  // be larger than a page file may be or the folder has no room for it. The check and the making
  // are one step for every control of every process (the folder is locked meanwhile). A file of
  // that name is replaced (removed and made anew) only when the control made it.
  bool OpenDestination(const std::string& name, uint64_t bytes, std::string* error);
  // Removes the file when this object created it and its name still holds it (through its
  // folder, not by its path).
  void RemoveIfCreated();
  int Fd() const { return fd_; }
  // The file's path below the resolved folder, which holds no link.
  const std::string& Path() const { return path_; }
  // Closes the descriptor (keeping the folder for RemoveIfCreated); false when the close reports
  // an error, as a write that did not reach the disk.
  bool CloseWritten();
  void Close();

 private:
  bool OpenFolder(const std::string& name, bool write, std::string* relative, int* dir, std::string* error);
  // Room for `bytes` more, counting out a replaced file's `replaced`.
  bool RoomFor(const std::string& name, uint64_t bytes, uint64_t replaced, std::string* error) const;

  int fd_ = -1;
  int parent_ = -1;
  std::string leaf_;
  std::string path_;
  bool created_ = false;
  struct stat made_ {};  // the file made here
};

}  // namespace agentcontrol
