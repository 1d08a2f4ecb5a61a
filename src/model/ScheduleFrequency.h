#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tlv {

enum class TScheduleFrequency : uint8_t { Daily = 0, Weekly = 1, Monthly = 2, Yearly = 3 };

// The frequencies' stored texts, in the order of their numbers.
inline constexpr std::array<std::string_view, 4> kScheduleFrequencyTexts = {"daily", "weekly",
                                                                            "monthly", "yearly"};

// "daily" ... "yearly"; a number outside the enumeration gives "daily".
constexpr std::string_view ScheduleFrequencyText(TScheduleFrequency frequency) {
    const auto index = static_cast<size_t>(frequency);
    return kScheduleFrequencyTexts[index < kScheduleFrequencyTexts.size() ? index : 0];
}

// Exactly the stored texts, letter case included ("Weekly" is not one), else Daily.
constexpr TScheduleFrequency ScheduleFrequencyFromText(std::string_view text) {
    for (size_t i = 0; i < kScheduleFrequencyTexts.size(); ++i)
        if (text == kScheduleFrequencyTexts[i])
            return static_cast<TScheduleFrequency>(i);
    return TScheduleFrequency::Daily;
}

} // namespace tlv
