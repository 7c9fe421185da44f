/*
 * Gives the control's local date and time, either from the system clock or, once a test sets an
 * anchor, as the anchored moment plus the whole seconds passed on the process clock since. Serial
 * and FromSerial turn calendar fields into seconds since 1970-01-01 and back. One mutex guards the
 * anchor for both LocalNow and SetLocalTimeForTests.
 */
#include "local_time.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/win/clock.h"

namespace qxocx {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the last months of the year before, so a leap day ends the
  // shifted year; 400-year eras of 146097 days keep the division right below zero. For 1970-01-01:
  // y=1969, era=4, yoe=369, doy=306, doe=135080, and 584388+135080-719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Anchor {
  int64_t serial = 0;
  uint64_t monoMs = 0;
};

std::mutex g_mu;
std::optional<Anchor> g_anchor;

}  // namespace

int64_t LocalDateTime::Serial() const {
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

LocalDateTime LocalDateTime::FromSerial(int64_t serial) {
  int64_t days = serial / 86400;
  // Division truncates toward zero, so a negative serial leaves negative seconds; they are moved
  // into 0..86399 and one day borrowed, making -1 into 1969-12-31 23:59:59.
  int64_t secs = serial % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days (inverse of DaysFromCivil).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  LocalDateTime t;
  t.year = static_cast<int32_t>(y);
  t.month = static_cast<int32_t>(m);
  t.day = static_cast<int32_t>(d);
  t.hour = static_cast<int32_t>(secs / 3600);
  t.minute = static_cast<int32_t>(secs / 60 % 60);
  t.second = static_cast<int32_t>(secs % 60);
  return t;
}

LocalDateTime LocalNow() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_anchor) {
      const uint64_t now = platform::win::CurrentClock().NowMs();
      // A clock reading before the anchor counts as no time passed, and only whole seconds move
      // the date.
      const uint64_t passed = now >= g_anchor->monoMs ? now - g_anchor->monoMs : 0;
      return LocalDateTime::FromSerial(g_anchor->serial + static_cast<int64_t>(passed / 1000));
    }
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If the conversion fails, the default 1970-01-01 00:00:00 is returned.
  if (::localtime_r(&now, &local) == nullptr) return LocalDateTime{};
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

void SetLocalTimeForTests(std::optional<LocalDateTime> at) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!at) {
    g_anchor.reset();
    return;
  }
  g_anchor = Anchor{at->Serial(), platform::win::CurrentClock().NowMs()};
}

std::string CompactStamp(const LocalDateTime& t) {
  char b[32];
  std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return b;
}

std::string GeneralDate(const LocalDateTime& t) {
  char b[48];
  if (t.hour == 0 && t.minute == 0 && t.second == 0) {
    std::snprintf(b, sizeof b, "%d/%d/%d", t.year, t.month, t.day);
  } else {
    std::snprintf(b, sizeof b, "%d/%d/%d %d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
  return b;
}

}  // namespace qxocx
