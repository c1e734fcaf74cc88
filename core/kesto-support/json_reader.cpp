#include "kesto-support/json_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kesto-support/ascii.h"

namespace kesto::support {

std::string JsonReadError::display() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Bytes that end the fast scan of a string: the quote, the backslash, control characters and
// every byte of a multi-byte sequence (which is validated on the slow path).
constexpr auto kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    return t;
}();

struct Failure {
    const char* message;
    std::size_t end;  // exclusive end index of the text that was read when the error was found
};

// Builds nlohmann::json values; a repeated key keeps its last value.
struct ValueBuilder {
    using Value = nlohmann::json;
    using Object = nlohmann::json::object_t;

    static Value null() { return Value(nullptr); }
    static Value boolean(bool b) { return Value(b); }
    static Value unsigned_number(std::uint64_t u) { return Value(u); }
    static Value signed_number(std::int64_t i) { return Value(i); }
    static Value float_number(double f) { return Value(f); }
    static Value string(std::string&& s) { return Value(std::move(s)); }
    static Value array() { return Value(nlohmann::json::value_t::array); }
    static void push(Value& array, Value&& item) {
        array.get_ref<nlohmann::json::array_t&>().push_back(std::move(item));
    }
    static Value object() { return Value(nlohmann::json::value_t::object); }
    static void insert(Value& object, std::string&& key, Value&& item) {
        object.get_ref<Object&>().insert_or_assign(std::move(key), std::move(item));
    }
    static void end(Value&, std::uint32_t, std::uint32_t) {}
};

// Builds JsonContent: members in text order with their repeats, and where each value ends.
struct ContentBuilder {
    using Value = JsonContent;
    using K = JsonContent::Kind;

    static Value null() { return Value{}; }
    static Value boolean(bool b) {
        Value v;
        v.kind = K::Bool;
        v.boolean = b;
        return v;
    }
    static Value unsigned_number(std::uint64_t u) {
        Value v;
        v.kind = K::Unsigned;
        v.unsigned_value = u;
        return v;
    }
    static Value signed_number(std::int64_t i) {
        Value v;
        v.kind = K::Signed;
        v.signed_value = i;
        return v;
    }
    static Value float_number(double f) {
        Value v;
        v.kind = K::Float;
        v.float_value = f;
        return v;
    }
    static Value string(std::string&& s) {
        Value v;
        v.kind = K::String;
        v.string = std::move(s);
        return v;
    }
    static Value array() {
        Value v;
        v.kind = K::Array;
        return v;
    }
    static void push(Value& array, Value&& item) { array.items.push_back(std::move(item)); }
    static Value object() {
        Value v;
        v.kind = K::Object;
        return v;
    }
    static void insert(Value& object, std::string&& key, Value&& item) {
        object.members.emplace_back(std::move(key), std::move(item));
    }
    static void end(Value& v, std::uint32_t line, std::uint32_t column) {
        v.line = line;
        v.column = column;
    }
};

template <class Builder>
class Parser {
  public:
    using Value = typename Builder::Value;

    explicit Parser(std::string_view text) : s_(text.data()), n_(text.size()) {}

    Value parse_document() {
        skip_ws();
        Value v = parse_value(0);
        skip_ws();
        if (i_ < n_) fail_peek("trailing characters");
        return v;
    }

    // Line and column of the byte before `end` (the last byte read).
    std::pair<std::uint32_t, std::uint32_t> position_of(std::size_t end) const {
        if (end > n_) end = n_;
        if (end >= last_end_) {
            // Continue counting from the last position asked for: positions are asked in text
            // order.
            for (std::size_t k = last_end_; k < end; ++k) {
                if (s_[k] == '\n') {
                    ++line_;
                    line_start_ = k + 1;
                }
            }
        } else {
            line_ = 1;
            line_start_ = 0;
            for (std::size_t k = 0; k < end; ++k) {
                if (s_[k] == '\n') {
                    ++line_;
                    line_start_ = k + 1;
                }
            }
        }
        last_end_ = end;
        return {line_, static_cast<std::uint32_t>(end - line_start_)};
    }

  private:
    [[noreturn]] void fail_at(const char* message, std::size_t end) { throw Failure{message, end}; }
    // An error about the byte at the read position (or the end of the text).
    [[noreturn]] void fail_peek(const char* message) { fail_at(message, i_ < n_ ? i_ + 1 : n_); }
    [[noreturn]] void fail_eof(const char* message) { fail_at(message, n_); }

    void skip_ws() {
        while (i_ < n_) {
            char c = s_[i_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                break;
            }
        }
    }

    void mark_end(Value& v) {
        if constexpr (std::is_same_v<Builder, ContentBuilder>) {
            auto [line, column] = position_of(i_);
            Builder::end(v, line, column);
        }
    }

    Value parse_value(int depth) {
        if (i_ >= n_) fail_eof("EOF while parsing a value");
        char c = s_[i_];
        Value v;
        switch (c) {
            case '"': {
                std::string text;
                ++i_;
                parse_string_body(text);
                v = Builder::string(std::move(text));
                break;
            }
            case '[':
                if (depth + 1 > kJsonMaxDepth) fail_peek("recursion limit exceeded");
                ++i_;
                v = parse_array(depth + 1);
                break;
            case '{':
                if (depth + 1 > kJsonMaxDepth) fail_peek("recursion limit exceeded");
                ++i_;
                v = parse_object(depth + 1);
                break;
            case 't':
                ++i_;
                expect_ident("rue");
                v = Builder::boolean(true);
                break;
            case 'f':
                ++i_;
                expect_ident("alse");
                v = Builder::boolean(false);
                break;
            case 'n':
                ++i_;
                expect_ident("ull");
                v = Builder::null();
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    v = parse_number();
                } else {
                    fail_peek("expected value");
                }
        }
        mark_end(v);
        return v;
    }

    void expect_ident(const char* rest) {
        for (; *rest; ++rest) {
            if (i_ >= n_) fail_eof("EOF while parsing a value");
            if (s_[i_] != *rest) fail_peek("expected ident");
            ++i_;
        }
    }

    Value parse_array(int depth) {
        Value array = Builder::array();
        skip_ws();
        if (i_ >= n_) fail_eof("EOF while parsing a list");
        if (s_[i_] == ']') {
            ++i_;
            return array;
        }
        for (;;) {
            Builder::push(array, parse_value(depth));
            skip_ws();
            if (i_ >= n_) fail_eof("EOF while parsing a list");
            char c = s_[i_];
            if (c == ']') {
                ++i_;
                return array;
            }
            if (c != ',') fail_peek("expected `,` or `]`");
            ++i_;
            skip_ws();
            if (i_ >= n_) fail_eof("EOF while parsing a value");
            if (s_[i_] == ']') fail_peek("trailing comma");
        }
    }

    Value parse_object(int depth) {
        Value object = Builder::object();
        skip_ws();
        if (i_ >= n_) fail_eof("EOF while parsing an object");
        if (s_[i_] == '}') {
            ++i_;
            return object;
        }
        for (;;) {
            if (s_[i_] != '"') fail_peek("key must be a string");
            ++i_;
            std::string key;
            parse_string_body(key);
            skip_ws();
            if (i_ >= n_) fail_eof("EOF while parsing an object");
            if (s_[i_] != ':') fail_peek("expected `:`");
            ++i_;
            skip_ws();
            Value item = parse_value(depth);
            Builder::insert(object, std::move(key), std::move(item));
            skip_ws();
            if (i_ >= n_) fail_eof("EOF while parsing an object");
            char c = s_[i_];
            if (c == '}') {
                ++i_;
                return object;
            }
            if (c != ',') fail_peek("expected `,` or `}`");
            ++i_;
            skip_ws();
            if (i_ >= n_) fail_eof("EOF while parsing a value");
            if (s_[i_] == '}') fail_peek("trailing comma");
        }
    }

    // Reads the four digits after "\u".
    unsigned read_hex4() {
        unsigned n = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= n_) fail_eof("EOF while parsing a string");
            int d = hex_value(s_[i_]);
            if (d < 0) fail_peek("unexpected end of hex escape");
            n = n * 16 + static_cast<unsigned>(d);
            ++i_;
        }
        return n;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    void parse_escape(std::string& out) {
        // s_[i_] is the byte after the backslash.
        if (i_ >= n_) fail_eof("EOF while parsing a string");
        char c = s_[i_++];
        switch (c) {
            case '"':
                out.push_back('"');
                return;
            case '\\':
                out.push_back('\\');
                return;
            case '/':
                out.push_back('/');
                return;
            case 'b':
                out.push_back('\b');
                return;
            case 'f':
                out.push_back('\f');
                return;
            case 'n':
                out.push_back('\n');
                return;
            case 'r':
                out.push_back('\r');
                return;
            case 't':
                out.push_back('\t');
                return;
            case 'u':
                break;
            default:
                fail_at("invalid escape", i_);
        }
        unsigned n = read_hex4();
        if (n >= 0xDC00 && n <= 0xDFFF) fail_at("invalid unicode code point", i_);
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return;
        }
        // A leading surrogate needs its trailing half right after it.
        if (i_ + 1 >= n_ || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            if (i_ >= n_) fail_eof("EOF while parsing a string");
            fail_peek("lone leading surrogate in hex escape");
        }
        i_ += 2;
        unsigned low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail_at("lone leading surrogate in hex escape", i_);
        append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
    }

    // Validates one multi-byte UTF-8 sequence starting at i_ and copies it.
    void copy_utf8_sequence(std::string& out) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[k]); };
        unsigned char c0 = b(i_);
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c0 >= 0xC2 && c0 <= 0xDF) {
            len = 2;
        } else if (c0 >= 0xE0 && c0 <= 0xEF) {
            len = 3;
            if (c0 == 0xE0) lo = 0xA0;
            if (c0 == 0xED) hi = 0x9F;
        } else if (c0 >= 0xF0 && c0 <= 0xF4) {
            len = 4;
            if (c0 == 0xF0) lo = 0x90;
            if (c0 == 0xF4) hi = 0x8F;
        } else {
            fail_peek("invalid unicode code point");
        }
        for (std::size_t k = 1; k < len; ++k) {
            if (i_ + k >= n_) fail_eof("EOF while parsing a string");
            unsigned char ck = b(i_ + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (ck < l || ck > h) fail_at("invalid unicode code point", i_ + k + 1);
        }
        out.append(s_ + i_, len);
        i_ += len;
    }

    // Reads after the opening quote up to and including the closing quote.
    void parse_string_body(std::string& out) {
        for (;;) {
            std::size_t start = i_;
            while (i_ < n_ && !kStringStop[static_cast<unsigned char>(s_[i_])]) ++i_;
            out.append(s_ + start, i_ - start);
            if (i_ >= n_) fail_eof("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\\') {
                ++i_;
                parse_escape(out);
            } else if (c < 0x20) {
                fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                copy_utf8_sequence(out);
            }
        }
    }

    Value parse_number() {
        std::size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
            if (i_ >= n_) fail_eof("EOF while parsing a value");
        }
        char c = s_[i_];
        if (c < '0' || c > '9') fail_peek("invalid number");
        std::uint64_t mantissa = 0;
        bool overflow = false;
        if (c == '0') {
            ++i_;
            if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') fail_peek("invalid number");
        } else {
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
                unsigned d = static_cast<unsigned>(s_[i_] - '0');
                if (mantissa > (UINT64_MAX - d) / 10) overflow = true;
                mantissa = mantissa * 10 + d;
                ++i_;
            }
        }
        bool is_float = false;
        if (i_ < n_ && s_[i_] == '.') {
            is_float = true;
            ++i_;
            digits_required();
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            digits_required();
        }
        if (!is_float && !overflow) {
            if (!negative) return Builder::unsigned_number(mantissa);
            if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
                return Builder::signed_number(static_cast<std::int64_t>(0 - mantissa));
            }
        }
        double value = 0;
        auto [ptr, ec] = std::from_chars(s_ + start, s_ + i_, value);
        if (ec == std::errc::result_out_of_range) {
            // from_chars reports underflow too; only overflow is an error.
            std::string copy(s_ + start, i_ - start);
            value = std::strtod(copy.c_str(), nullptr);
        }
        if (std::isinf(value)) fail_at("number out of range", i_);
        (void)ptr;
        return Builder::float_number(value);
    }

    void digits_required() {
        if (i_ >= n_) fail_eof("EOF while parsing a value");
        if (s_[i_] < '0' || s_[i_] > '9') fail_peek("invalid number");
        while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }

    const char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    // Incremental line counting for positions asked in text order.
    mutable std::size_t last_end_ = 0;
    mutable std::uint32_t line_ = 1;
    mutable std::size_t line_start_ = 0;
};

template <class Builder>
Expected<typename Builder::Value, JsonReadError> run(std::string_view text) {
    Parser<Builder> parser(text);
    try {
        return parser.parse_document();
    } catch (const Failure& f) {
        auto [line, column] = parser.position_of(f.end);
        return unexpected(JsonReadError{f.message, line, column});
    }
}

}  // namespace

Expected<nlohmann::json, JsonReadError> parse_json(std::string_view text) {
    return run<ValueBuilder>(text);
}

Expected<JsonContent, JsonReadError> parse_json_content(std::string_view text) {
    return run<ContentBuilder>(text);
}

nlohmann::json to_json(JsonContent&& c) {
    using K = JsonContent::Kind;
    switch (c.kind) {
        case K::Null:
            return nullptr;
        case K::Bool:
            return c.boolean;
        case K::Unsigned:
            return c.unsigned_value;
        case K::Signed:
            return c.signed_value;
        case K::Float:
            return c.float_value;
        case K::String:
            return std::move(c.string);
        case K::Array: {
            nlohmann::json out(nlohmann::json::value_t::array);
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            items.reserve(c.items.size());
            for (auto& item : c.items) items.push_back(to_json(std::move(item)));
            return out;
        }
        case K::Object: {
            nlohmann::json out(nlohmann::json::value_t::object);
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            for (auto& [key, item] : c.members)
                members.insert_or_assign(std::move(key), to_json(std::move(item)));
            return out;
        }
    }
    return nullptr;
}

JsonContent to_content(nlohmann::json&& v) {
    using K = JsonContent::Kind;
    JsonContent c;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            break;
        case nlohmann::json::value_t::boolean:
            c.kind = K::Bool;
            c.boolean = v.get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            c.kind = K::Unsigned;
            c.unsigned_value = v.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            std::int64_t i = v.get<std::int64_t>();
            if (i >= 0) {
                c.kind = K::Unsigned;
                c.unsigned_value = static_cast<std::uint64_t>(i);
            } else {
                c.kind = K::Signed;
                c.signed_value = i;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            c.kind = K::Float;
            c.float_value = v.get<double>();
            break;
        case nlohmann::json::value_t::string:
            c.kind = K::String;
            c.string = std::move(v.get_ref<std::string&>());
            break;
        case nlohmann::json::value_t::array:
            c.kind = K::Array;
            c.items.reserve(v.size());
            for (auto& item : v.get_ref<nlohmann::json::array_t&>())
                c.items.push_back(to_content(std::move(item)));
            break;
        case nlohmann::json::value_t::object:
            c.kind = K::Object;
            c.members.reserve(v.size());
            for (auto& [key, item] : v.get_ref<nlohmann::json::object_t&>()) {
                c.members.emplace_back(key, to_content(std::move(item)));
            }
            break;
        case nlohmann::json::value_t::binary:
            break;
    }
    return c;
}

}  // namespace kesto::support
