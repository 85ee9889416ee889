/*
 * Unpacks the two packed DOS fields, refuses values that no calendar or clock holds, and lets
 * mktime apply the local zone before seconds are scaled to file-time ticks.
 */
#include "archive/file_time.h"

#include <ctime>

namespace corvexia::archive {

std::optional<FileTime> dos_time_to_file_time(uint16_t date, uint16_t time) {
  // Date 0x5821, for example, gives day 1, month 1 and year 44 + 1980 = 2024.
  int day = date & 31, month = (date >> 5) & 15, year = (date >> 9) + 1980;
  int hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
  if (day == 0 || month < 1 || month > 12) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
  // Stored seconds of 30 or 31 double to 60 or 62; unchecked, mktime would carry them into the
  // next minute.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the zone's rules for that date decide
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || t < 0) return std::nullopt;
  FileTime ft = kUnixEpochAsFileTime + static_cast<uint64_t>(t) * 10000000ULL;
  if (ft == 0) return std::nullopt;
  return ft;
}

}  // namespace corvexia::archive
