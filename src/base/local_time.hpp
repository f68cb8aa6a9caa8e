// The local wall-clock time as the records write it, from a clock tests can set.
#pragma once
#include <functional>
#include <string>

namespace vintrel {

// A moment of local wall-clock time, as the records show it.
struct LocalTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
};

// Source of "now" for the records. The machine's local clock unless a test
// sets another one; setting an empty function restores the machine's clock.
using RecordClock = std::function<LocalTime()>;
void set_record_clock(RecordClock clock);
LocalTime record_now();

// "YYYY-MM-DD HH:MM:SS" (project log, context file).
std::string log_stamp(const LocalTime& t);
// "YYYY-MM-DD HH:MM:SS.ffffff", without ".ffffff" when the microsecond is 0 (metadata file).
std::string plain_time(const LocalTime& t);
// As plain_time with "T" between date and time (chat log).
std::string iso_time(const LocalTime& t);

}  // namespace vintrel
