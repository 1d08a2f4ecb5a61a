#pragma once

#include <cstdint>

namespace tlv {

enum class TScheduleFrequency : uint8_t { Daily = 0, Weekly = 1, Monthly = 2, Yearly = 3 };

} // namespace tlv
