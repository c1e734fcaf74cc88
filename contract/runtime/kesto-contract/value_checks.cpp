#include "kesto-contract/value_checks.h"

#include <cmath>

namespace kesto::contract::runtime {

namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

// Digits at [at, at + count) as a number, or -1 when one of them is not an ASCII digit.
int read_digits(std::string_view text, std::size_t at, std::size_t count) {
    int number = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) {
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return leap ? 29 : 28;
    }
    return kDays[month - 1];
}

}  // namespace

std::optional<double> number_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_float:
            return value.get<double>();
        case nlohmann::json::value_t::number_integer:
            return static_cast<double>(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<double>(value.get<std::uint64_t>());
        default:
            return std::nullopt;
    }
}

bool is_number(const nlohmann::json& value) {
    const auto number = number_value(value);
    return number && std::isfinite(*number);
}

bool is_integer(const nlohmann::json& value) {
    const auto number = number_value(value);
    return number && std::isfinite(*number) && std::round(*number) == *number;
}

std::optional<std::uint64_t> uint64_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_unsigned:
            return value.get<std::uint64_t>();
        case nlohmann::json::value_t::number_integer: {
            const auto signed_value = value.get<std::int64_t>();
            if (signed_value < 0) return std::nullopt;
            return static_cast<std::uint64_t>(signed_value);
        }
        case nlohmann::json::value_t::number_float: {
            const double d = value.get<double>();
            // NaN fails every comparison, infinities fail the bounds.
            if (!(d > -1.0 && d < kTwoTo64) || std::trunc(d) != d) return std::nullopt;
            return static_cast<std::uint64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

char32_t next_scalar(std::string_view utf8, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    const std::size_t size = utf8.size();
    const unsigned char lead = byte(pos);
    if (lead < 0x80U) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    unsigned char second_min = 0x80U;
    unsigned char second_max = 0xBFU;
    char32_t scalar = 0;
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
        scalar = lead & 0x1FU;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        scalar = lead & 0x0FU;
        if (lead == 0xE0U) second_min = 0xA0U;
        if (lead == 0xEDU) second_max = 0x9FU;  // no surrogates
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        scalar = lead & 0x07U;
        if (lead == 0xF0U) second_min = 0x90U;
        if (lead == 0xF4U) second_max = 0x8FU;
    }
    if (length == 0 || pos + length > size || byte(pos + 1) < second_min ||
        byte(pos + 1) > second_max) {
        ++pos;
        return U'\uFFFD';
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(pos + i))) {
            ++pos;
            return U'\uFFFD';
        }
        scalar = (scalar << 6U) | (byte(pos + i) & 0x3FU);
    }
    pos += length;
    return scalar;
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) next_scalar(utf8, pos);
    return count;
}

bool scalar_count_within(std::string_view utf8, std::size_t min, std::size_t max) {
    // A scalar takes one to four bytes, so the byte length often settles the question at once:
    // that keeps the bound of a multi-megabyte Base64 text from walking it.
    const std::size_t bytes = utf8.size();
    if (bytes < min) return false;
    if (bytes <= max && bytes / 4 >= min) return true;
    if (bytes / 4 > max) return false;
    const std::size_t count = scalar_count(utf8);
    return count >= min && count <= max;
}

bool is_date_time(std::string_view text) {
    if (text.size() < 20) return false;
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':') {
        return false;
    }
    const int year = read_digits(text, 0, 4);
    const int month = read_digits(text, 5, 2);
    const int day = read_digits(text, 8, 2);
    const int hour = read_digits(text, 11, 2);
    const int minute = read_digits(text, 14, 2);
    const int second = read_digits(text, 17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60) {
        return false;
    }
    if (day > days_in_month(year, month)) return false;

    std::size_t zone = 19;
    if (text[zone] == '.') {
        std::size_t digits = zone + 1;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // A fraction needs a digit and may not end the string: the zone must follow.
        if (digits == zone + 1 || digits == text.size()) return false;
        zone = digits;
    }
    const char designator = text[zone];
    if (designator == 'Z' || designator == 'z') {
        if (zone + 1 != text.size()) return false;
        return second != 60 || (hour == 23 && minute == 59);
    }
    if (designator != '+' && designator != '-') return false;
    if (zone + 6 != text.size() || text[zone + 3] != ':') return false;
    const int offset_hour = read_digits(text, zone + 1, 2);
    const int offset_minute = read_digits(text, zone + 4, 2);
    if (offset_hour < 0 || offset_hour > 23 || offset_minute < 0 || offset_minute > 59)
        return false;
    if (second != 60) return true;
    const int offset = (designator == '+' ? 1 : -1) * (offset_hour * 60 + offset_minute);
    const int utc_minute = ((hour * 60 + minute - offset) % 1440 + 1440) % 1440;
    return utc_minute == 1439;
}

}  // namespace kesto::contract::runtime
