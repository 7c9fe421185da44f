// Files a container names for the voice-mail members and the audio converter: they lie in the
// control's data folder (the phone books' folder) and are reached from the folder's descriptor
// without following a link, so that a page can neither read nor overwrite anything else.
#pragma once

#include <string>

namespace agentcontrol {

// The control's data folder: the phone books' folder, else "\VexaAgentControl\" below the data
// root. Without a trailing '/'.
std::string ControlDataFolder();

// The place inside the data folder that `name` gives, relative to the folder: a relative name is
// taken from the folder, a drive-rooted Windows path is mapped below the data root, an absolute
// path must start with the folder (as set or as resolved). False, with a message for the log, for
// an empty name, a NUL, a ".." component, the folder itself or a place outside it.
bool PathInControlFolder(const std::string& name, std::string* relative, std::string* error);

// An open file of the data folder; the descriptor and its folder close with the object.
class ControlFile {
 public:
  ControlFile() = default;
  ControlFile(const ControlFile&) = delete;
  ControlFile& operator=(const ControlFile&) = delete;
  ~ControlFile();

  // Opens an existing regular file for reading.
  bool OpenSource(const std::string& name, std::string* error);
  // Opens a new file (mode 0600) or an existing regular file with no other name for writing,
  // truncated.
  bool OpenDestination(const std::string& name, std::string* error);
  // Removes the file when this object created it (through its folder, not by its name).
  void RemoveIfCreated();
  int Fd() const { return fd_; }
  bool Created() const { return created_; }
  // The file's path below the resolved folder, which holds no link.
  const std::string& Path() const { return path_; }
  // Closes the descriptor (keeping the folder for RemoveIfCreated); false when the close reports
  // an error, as a write that did not reach the disk.
  bool CloseWritten();
  void Close();

 private:
  bool Open(const std::string& name, bool write, std::string* error);

  int fd_ = -1;
  int parent_ = -1;
  std::string leaf_;
  std::string path_;
  bool created_ = false;
};

}  // namespace agentcontrol
