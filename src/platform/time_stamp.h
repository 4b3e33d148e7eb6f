#pragma once
// The date and time that backup file names carry.
#include <ctime>
#include <string>

namespace melvane {

// Local time as "yyyy-mm-dd_hh_nn_ss" (four-digit year, two digits each for the rest).
std::string BackupTimeStamp(std::time_t time);

}  // namespace melvane
