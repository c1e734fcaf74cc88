#include "kesto-support/rfc3339.h"

#include <cstdint>

#include "kesto-support/ascii.h"

namespace kesto::support {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

// ---- Writing ----

char* put_digits(char* out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

std::string format_rfc3339(UtcTime time, std::string_view zone) {
    // Split into day and time of day by hand: converting the day back to nanoseconds would
    // overflow near the ends of UtcTime's range.
    const std::int64_t ns = time.time_since_epoch().count();
    std::int64_t day = ns / kNanosPerDay;
    std::int64_t time_of_day = ns % kNanosPerDay;
    if (time_of_day < 0) {
        time_of_day += kNanosPerDay;
        --day;
    }
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};

    const auto nanos = static_cast<std::uint64_t>(time_of_day % kNanosPerSecond);
    const auto seconds = static_cast<std::uint64_t>(time_of_day / kNanosPerSecond);

    // Every year UtcTime can hold has four digits (1677 to 2262).
    char buffer[40];
    char* p = buffer;
    p = put_digits(p, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(date.month()), 2);
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(date.day()), 2);
    *p++ = 'T';
    p = put_digits(p, seconds / 3600, 2);
    *p++ = ':';
    p = put_digits(p, seconds / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, seconds % 60, 2);
    if (nanos != 0) {
        *p++ = '.';
        if (nanos % 1'000'000 == 0) {
            p = put_digits(p, nanos / 1'000'000, 3);
        } else if (nanos % 1'000 == 0) {
            p = put_digits(p, nanos / 1'000, 6);
        } else {
            p = put_digits(p, nanos, 9);
        }
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(p - buffer) + zone.size());
    text.append(buffer, p);
    text.append(zone);
    return text;
}

// ---- Reading ----

// Where "premature end of input" and "input is not enough for unique date and time" part: the
// text ending anywhere before the date and the time are complete (inside a field, between two
// fields, after the separator, after a fraction point, inside a zone) is a premature end; a
// complete date and time followed by nothing but white space lacks only its zone, and without a
// zone the local time names no unique instant, so that is "not enough".
enum class Failure {
    OutOfRange,
    Impossible,
    NotEnough,
    Invalid,
    TooShort,
    TooLong,
};

const char* failure_text(Failure failure) {
    switch (failure) {
        case Failure::OutOfRange:
            return "input is out of range";
        case Failure::Impossible:
            return "no possible date and time matching input";
        case Failure::NotEnough:
            return "input is not enough for unique date and time";
        case Failure::Invalid:
            return "input contains invalid characters";
        case Failure::TooShort:
            return "premature end of input";
        case Failure::TooLong:
            return "trailing input";
    }
    return "input contains invalid characters";
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

class Reader {
  public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return p_ == end_; }
    char peek() const { return *p_; }
    void advance() { ++p_; }

    // Skips white space: the ASCII spaces and control spaces, and the other Unicode White_Space
    // characters in UTF-8.
    void skip_space() {
        while (p_ != end_) {
            const std::size_t n = space_length();
            if (n == 0) return;
            p_ += n;
        }
    }

    // Exactly `width` digits.
    bool read_number(int width, int& value, Failure& failure) {
        value = 0;
        for (int i = 0; i < width; ++i) {
            if (p_ == end_) {
                failure = Failure::TooShort;
                return false;
            }
            if (!is_digit(*p_)) {
                failure = Failure::Invalid;
                return false;
            }
            value = value * 10 + (*p_ - '0');
            ++p_;
        }
        return true;
    }

    bool expect(char c, Failure& failure) {
        if (p_ == end_) {
            failure = Failure::TooShort;
            return false;
        }
        if (*p_ != c) {
            failure = Failure::Invalid;
            return false;
        }
        ++p_;
        return true;
    }

    // A field preceded by optional white space, within [low, high].
    bool read_field(int width, int low, int high, int& value, Failure& failure) {
        skip_space();
        if (!read_number(width, value, failure)) return false;
        if (value < low || value > high) {
            failure = Failure::OutOfRange;
            return false;
        }
        return true;
    }

    // A separator preceded by optional white space.
    bool read_separator(char c, Failure& failure) {
        skip_space();
        return expect(c, failure);
    }

  private:
    std::size_t space_length() const {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
        const auto left = static_cast<std::size_t>(end_ - p_);
        const auto at = [this](std::size_t i) { return static_cast<unsigned char>(p_[i]); };
        if (c == 0xC2 && left >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
        if (left < 3) return 0;
        if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
        if (c == 0xE2 && at(1) == 0x80 &&
            ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
        return 0;
    }

    const char* p_;
    const char* end_;
};

// The zone: "Z", "UTC" (any case) or a numeric offset. Sets the offset east of UTC in seconds.
bool read_zone(Reader& in, int& offset_seconds, Failure& failure) {
    in.skip_space();
    if (in.at_end()) {
        failure = Failure::NotEnough;
        return false;
    }
    const char c = in.peek();
    if (c == 'Z' || c == 'z') {
        in.advance();
        offset_seconds = 0;
        return true;
    }
    if (c == 'U' || c == 'u') {
        for (const char want : {'u', 't', 'c'}) {
            if (in.at_end()) {
                failure = Failure::TooShort;
                return false;
            }
            if (lower_ascii(in.peek()) != want) {
                failure = Failure::Invalid;
                return false;
            }
            in.advance();
        }
        offset_seconds = 0;
        return true;
    }
    if (c != '+' && c != '-') {
        failure = Failure::Invalid;
        return false;
    }
    in.advance();
    int hours = 0;
    int minutes = 0;
    if (!in.read_number(2, hours, failure)) return false;
    if (!in.at_end() && in.peek() == ':') {
        in.advance();
        if (!in.read_number(2, minutes, failure)) return false;
    } else if (!in.at_end() && is_digit(in.peek())) {
        if (!in.read_number(2, minutes, failure)) return false;
    }
    if (minutes > 59 || hours * 60 + minutes >= 24 * 60) {
        failure = Failure::OutOfRange;
        return false;
    }
    offset_seconds = (hours * 60 + minutes) * 60 * (c == '-' ? -1 : 1);
    return true;
}

bool is_leap_year(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string format_rfc3339_utc(UtcTime time) {
    return format_rfc3339(time, "Z");
}

std::string format_rfc3339_offset(UtcTime time) {
    return format_rfc3339(time, "+00:00");
}

Expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
    Reader in(text);
    Failure failure = Failure::Invalid;
    const auto fail = [&failure] {
        return Expected<UtcTime, std::string>(unexpect, failure_text(failure));
    };

    // Field ranges are checked as each field is read; whether the fields name a real day, and
    // whether the instant fits UtcTime, once the whole text has been read.
    int year = 0;
    int month = 0;
    int day = 0;
    if (!in.read_field(4, 0, 9999, year, failure)) return fail();
    if (!in.read_separator('-', failure)) return fail();
    if (!in.read_field(2, 1, 12, month, failure)) return fail();
    if (!in.read_separator('-', failure)) return fail();
    if (!in.read_field(2, 1, 31, day, failure)) return fail();

    if (in.at_end()) {
        failure = Failure::TooShort;
        return fail();
    }
    if (const char c = in.peek(); c == 'T' || c == 't' || c == ' ') {
        in.advance();
    } else {
        failure = Failure::Invalid;
        return fail();
    }

    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!in.read_field(2, 0, 23, hour, failure)) return fail();
    if (!in.read_separator(':', failure)) return fail();
    if (!in.read_field(2, 0, 59, minute, failure)) return fail();
    if (!in.read_separator(':', failure)) return fail();
    if (!in.read_field(2, 0, 60, second, failure)) return fail();

    std::int64_t nanos = 0;
    if (!in.at_end() && in.peek() == '.') {
        in.advance();
        if (in.at_end()) {
            failure = Failure::TooShort;
            return fail();
        }
        if (!is_digit(in.peek())) {
            failure = Failure::Invalid;
            return fail();
        }
        std::int64_t scale = kNanosPerSecond;
        while (!in.at_end() && is_digit(in.peek())) {
            if (scale > 1) {
                scale /= 10;
                nanos += (in.peek() - '0') * scale;
            }
            in.advance();
        }
    }

    int offset_seconds = 0;
    if (!read_zone(in, offset_seconds, failure)) return fail();
    in.skip_space();
    if (!in.at_end()) {
        failure = Failure::TooLong;
        return fail();
    }

    if (day > days_in_month(year, month)) {
        failure = Failure::Impossible;
        return fail();
    }
    // A leap second cannot be told apart in UtcTime: it reads as the last second of its minute.
    if (second == 60) second = 59;

    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    std::int64_t seconds = std::chrono::sys_days{date}.time_since_epoch().count() * 86'400 +
                           hour * 3600 + minute * 60 + second - offset_seconds;
    // Borrow a second when negative so that the multiplication below reaches the lowest
    // instant UtcTime holds without overflowing on the way.
    if (seconds < 0 && nanos > 0) {
        seconds += 1;
        nanos -= kNanosPerSecond;
    }
    std::int64_t total = 0;
    if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) ||
        __builtin_add_overflow(total, nanos, &total)) {
        failure = Failure::OutOfRange;
        return fail();
    }
    return UtcTime{std::chrono::nanoseconds{total}};
}

}  // namespace kesto::support
