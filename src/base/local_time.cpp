/*
 * Supplies the current local time and formats it. record_now asks the clock kept in clock_slot, or
 * machine_now when that one is empty, and the three public formatters differ only in the separator
 * and the fraction they pass to format_time.
 */
#include "base/local_time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vintrel {

// ---------------------------------------------------------------------------
// Time texts

namespace {
RecordClock& clock_slot() {
  static RecordClock clock;
  return clock;
}

LocalTime machine_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  // duration_cast rounds toward zero, so 0.25 s before the epoch gives 0 seconds and -250000
  // microseconds; this turns it into second -1 plus 750000.
  if (micros < 0) {  // times before the epoch: keep the fraction positive
    micros += 1000000;
    --tt;
  }
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  // std::tm counts years from 1900 and months from 0.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(micros)};
}

std::string format_time(const LocalTime& t, char separator, bool with_micros) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day, separator,
                        t.hour, t.minute, t.second);
  std::string out(buf, static_cast<size_t>(n));
  // A zero microsecond leaves the fraction out entirely, so the text's length varies.
  if (with_micros && t.microsecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}
}  // namespace

void set_record_clock(RecordClock clock) { clock_slot() = std::move(clock); }

LocalTime record_now() {
  const RecordClock& clock = clock_slot();
  return clock ? clock() : machine_now();
}

std::string log_stamp(const LocalTime& t) { return format_time(t, ' ', false); }
std::string plain_time(const LocalTime& t) { return format_time(t, ' ', true); }
std::string iso_time(const LocalTime& t) { return format_time(t, 'T', true); }

}  // namespace vintrel
