// The lines the stack writes to its log and to its TCP log while a record lives (one record at a
// time: the hooks are the process's).
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "SipLog.h"

class SipLogRecord {
 public:
  SipLogRecord() {
    {
      std::lock_guard<std::mutex> g(Mu());
      Lines().clear();
    }
    SetSipLogHook(&Keep);
    SetSipTcpLogHook(&Keep);
  }
  ~SipLogRecord() {
    SetSipLogHook(nullptr);
    SetSipTcpLogHook(nullptr);
  }
  SipLogRecord(const SipLogRecord&) = delete;
  SipLogRecord& operator=(const SipLogRecord&) = delete;

  // How often `line` has been written, whole.
  int Count(const std::string& line) const {
    std::lock_guard<std::mutex> g(Mu());
    return static_cast<int>(std::count(Lines().begin(), Lines().end(), line));
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }

 private:
  static int32_t Keep(const char* line) {
    std::lock_guard<std::mutex> g(Mu());
    Lines().emplace_back(line);
    return 0;
  }
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};
