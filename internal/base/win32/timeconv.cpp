#include "internal/base/timeconv.h"

namespace orv {

void localCalendar(std::time_t t, std::tm& out) { localtime_s(&out, &t); }
void utcCalendar(std::time_t t, std::tm& out) { gmtime_s(&out, &t); }

}  // namespace orv
