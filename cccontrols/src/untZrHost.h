// What the call-centre controls ask of the machine when the server tells them to: install a
// program update it sent, or set the clock to its time. Both are refused unless the owner of the
// control hands in an implementation that agrees to do it.
#pragma once

#include <ctime>
#include <string>

class IUpdateInstaller {
 public:
  virtual ~IUpdateInstaller() = default;
  // `fileName` is a bare file name (UTF-8), checked before the call; `content` the decoded file.
  // True when the update was installed.
  virtual bool Install(const std::string& fileName, const std::string& content) = 0;
};

class ISystemClockSetter {
 public:
  virtual ~ISystemClockSetter() = default;
  // Sets the local time of the machine; true when it was set.
  virtual bool SetLocalTime(const std::tm& localTime) = 0;
};

// The server's update: "FileName" (ANSI) and "Data" (base64). False when there is no installer,
// the name is not a bare file name, or the installer refuses or fails.
bool ZrInstallUpdate(IUpdateInstaller* installer, const std::string& fileNameAnsi, const std::string& dataBase64);

// The default format of the server's "CurrentTime" (strptime).
inline constexpr const char* kZrServerTimeFormat = "%Y-%m-%d %H:%M:%S";
// Reads the server's time with a strptime format; the whole text must match (blanks around it
// aside). False when it does not.
bool ZrParseServerTime(const std::string& text, const std::string& format, std::tm& out);
// Parses `text` and hands it to `setter`; false when either step fails (no setter: false).
bool ZrSetClockFromServer(ISystemClockSetter* setter, const std::string& text, const std::string& format);
