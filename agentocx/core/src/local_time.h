// The local date and time the control stamps its call identifiers and debug lines with and spaces
// its park requests by. It is the system's local time; a test anchors it at a chosen moment, from
// which it runs on with the process clock (so virtual time moves it too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qxocx {

struct LocalDateTime {
  int32_t year = 1970;
  int32_t month = 1;  // 1..12
  int32_t day = 1;    // 1..31
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;

  // Whole seconds since 1970-01-01 00:00:00 of the same local calendar (for differences).
  int64_t Serial() const;
  static LocalDateTime FromSerial(int64_t serial);
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

LocalDateTime LocalNow();
// Anchors the local time at `at` from now on (nullopt: the system's local time again).
void SetLocalTimeForTests(std::optional<LocalDateTime> at);

// "yyyymmddHHMMSS".
std::string CompactStamp(const LocalDateTime& t);
// The general date form: "yyyy/m/d H:MM:SS", the date alone at midnight.
std::string GeneralDate(const LocalDateTime& t);

}  // namespace qxocx
