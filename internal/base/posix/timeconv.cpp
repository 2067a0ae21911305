#include "internal/base/timeconv.h"

namespace orv {

void localCalendar(std::time_t t, std::tm& out) { localtime_r(&t, &out); }
void utcCalendar(std::time_t t, std::tm& out) { gmtime_r(&t, &out); }

}  // namespace orv
