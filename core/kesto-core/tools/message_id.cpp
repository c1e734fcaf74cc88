#include "kesto-core/tools/message_id.h"

#include "kesto-support/sha256.h"

namespace kesto::core::message_id {

std::string derive(std::string_view domain, std::string_view key, std::uint64_t number) {
    std::string input = "kesto/core-message/v1";
    input += '\0';
    input += domain;
    input += '\0';
    input += key;
    input += '\0';
    for (int shift = 56; shift >= 0; shift -= 8) {
        input += static_cast<char>((number >> shift) & 0xFF);
    }
    return "m:" + support::sha256_hex(input).substr(0, 20);
}

}  // namespace kesto::core::message_id
