/*
 * Builds the date text with integer arithmetic alone: the seconds are split into whole days and a
 * second of the day, the days become a weekday and a civil date, and each field goes to a fixed
 * offset. A per-thread copy is formatted again only when the second changes.
 */
#include "hub/http/connection/http_date.h"

#include <chrono>

namespace orvani::hub {
namespace {

// `value` must be below 100, or the first character is no digit.
void write_two_digits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string_view format_http_date(std::int64_t unix_seconds, char (&out)[HTTP_DATE_LENGTH]) {
  static constexpr char DAYS[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

  const std::int64_t days = unix_seconds / 86400;
  const auto second_of_day = static_cast<unsigned>(unix_seconds % 86400);

  // Civil date from a day count (proleptic Gregorian calendar, eras of 400 years).
  const std::int64_t z = days + 719468;
  // Day 0 of `z` is 1 March of year 0, so a leap day ends its year. For 784111777, days is 9075, z
  // 728543, era 4 and day_of_era 144155.
  const std::int64_t era = z / 146097;
  const auto day_of_era = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365: here 144060 / 365 gives 394, and day_of_year
  // is 250.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0: day 250 gives mp 8, so day 6 of month 11.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, hence the 1 added.
  const auto year = static_cast<unsigned>(static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0));

  const unsigned weekday = static_cast<unsigned>(days % 7);
  out[0] = DAYS[weekday * 3];
  out[1] = DAYS[weekday * 3 + 1];
  out[2] = DAYS[weekday * 3 + 2];
  out[3] = ',';
  out[4] = ' ';
  write_two_digits(out + 5, day);
  out[7] = ' ';
  out[8] = MONTHS[(month - 1) * 3];
  out[9] = MONTHS[(month - 1) * 3 + 1];
  out[10] = MONTHS[(month - 1) * 3 + 2];
  out[11] = ' ';
  write_two_digits(out + 12, year / 100 % 100);
  write_two_digits(out + 14, year % 100);
  out[16] = ' ';
  write_two_digits(out + 17, second_of_day / 3600);
  out[19] = ':';
  write_two_digits(out + 20, second_of_day / 60 % 60);
  out[22] = ':';
  write_two_digits(out + 23, second_of_day % 60);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
  return {out, HTTP_DATE_LENGTH};
}

std::string_view current_http_date() {
  // No time since 1970 equals -1, so a thread's first call formats.
  thread_local std::int64_t cached_second = -1;
  thread_local char cached[HTTP_DATE_LENGTH];
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now != cached_second) {
    format_http_date(now, cached);
    cached_second = now;
  }
  return {cached, HTTP_DATE_LENGTH};
}

}  // namespace orvani::hub
