// Calendar fields of a time in the local zone and in UTC: the one place the
// C library's thread-safe forms differ between platforms.
#pragma once

#include <ctime>

namespace orv {

void localCalendar(std::time_t t, std::tm& out);
void utcCalendar(std::time_t t, std::tm& out);

}  // namespace orv
