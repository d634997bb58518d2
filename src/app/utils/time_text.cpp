#include "app/utils/time_text.h"

#include <ctime>

namespace zephra::utils {

namespace {

using std::chrono::system_clock;

std::chrono::nanoseconds fraction_of(system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    return since - std::chrono::floor<std::chrono::seconds>(since);
}

}  // namespace

std::string time_text(system_clock::time_point t, const char* format, TimeZone zone) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (zone == TimeZone::utc)
        ::gmtime_r(&tt, &tm);
    else
        ::localtime_r(&tt, &tm);
    char buf[128];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string second_fraction(system_clock::time_point t, int digits) {
    if (digits < 1) digits = 1;
    if (digits > 9) digits = 9;
    std::string nanos = std::to_string(fraction_of(t).count());
    nanos.insert(0, 9 - nanos.size(), '0');
    return nanos.substr(0, static_cast<std::size_t>(digits));
}

bool whole_second(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(fraction_of(t)).count() == 0;
}

}  // namespace zephra::utils
