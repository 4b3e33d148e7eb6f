/*
 * Formats a time in the local zone with zero-padded fields, largest unit first; localtime_r fills
 * a struct of its own, so concurrent calls share no buffer.
 */
#include "platform/time_stamp.h"

#include <cstdio>

namespace melvane {

std::string BackupTimeStamp(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

}  // namespace melvane
