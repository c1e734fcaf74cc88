#include "kesto-core/run/message_id.h"

#include "kesto-support/sha256.h"

namespace kesto::core {

std::string message_id::derive(std::string_view domain, std::string_view key,
                               std::uint64_t number) {
    std::string input("kesto/core-message/v1");
    input.push_back('\0');
    input.append(domain);
    input.push_back('\0');
    input.append(key);
    input.push_back('\0');
    for (int shift = 56; shift >= 0; shift -= 8) {
        input.push_back(static_cast<char>((number >> shift) & 0xFF));
    }
    const auto digest = support::sha256(input);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "m:";
    for (std::size_t i = 0; i < 10; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace kesto::core
