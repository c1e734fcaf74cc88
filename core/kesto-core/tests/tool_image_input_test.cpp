#include <string>

#include <gtest/gtest.h>

#include "kesto-core/tools/image_input.h"
#include "kesto-support/sha256.h"

namespace kesto::core {
namespace {

std::string encode_base64(std::string_view bytes) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = 0;
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        for (std::size_t j = 0; j < 3; ++j) {
            group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            out.push_back(j <= n ? alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=');
        }
    }
    return out;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string png(std::uint32_t width, std::uint32_t height) {
    return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
           std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
}

std::string jpeg(std::uint16_t width, std::uint16_t height) {
    std::string out("\xFF\xD8", 2);
    out += std::string("\xFF\xE0\x00\x04\x00\x00", 6);  // an application segment to skip
    out += std::string("\xFF\xC0\x00\x0B\x08", 5);
    out.push_back(static_cast<char>(height >> 8));
    out.push_back(static_cast<char>(height));
    out.push_back(static_cast<char>(width >> 8));
    out.push_back(static_cast<char>(width));
    out += std::string("\x01\x01\x11\x00", 4);
    out += std::string("\xFF\xD9", 2);
    return out;
}

protocol::ImageInput input(const std::string& bytes, std::string media_type, std::uint32_t width,
                           std::uint32_t height) {
    protocol::ImageInput image;
    image.attachment_id = "att-1";
    image.media_type = std::move(media_type);
    image.width = width;
    image.height = height;
    image.byte_size = bytes.size();
    image.sha256 = support::sha256_hex(bytes);
    image.data_base64 = encode_base64(bytes);
    return image;
}

TEST(ImageInput, DecodedDataMustMatchTheMetadata) {
    struct Case {
        const char* name;
        protocol::ImageInput image;
        const char* error;  // null: accepted
    };
    auto off_by_one = input(png(10, 20), "image/png", 10, 20);
    off_by_one.byte_size -= 1;                 // the same padded Base64 length
    off_by_one.sha256 = std::string(64, '0');  // also wrong, but the size is checked first
    auto other_digest = input(png(10, 20), "image/png", 10, 20);
    other_digest.sha256 = support::sha256_hex("other");
    auto sloppy = input(png(10, 20), "image/png", 10, 20);
    sloppy.data_base64.back() = '\n';
    auto nonzero_tail = input(std::string("ab"), "image/png", 1, 1);
    nonzero_tail.data_base64 = "YWJ=";  // "ab" with its unused bits set
    const std::string short_png("\x89PNG\r\n\x1A", 7);
    const std::string no_header = std::string("\x89PNG\r\n\x1A\n", 8) + "garbage-garbage-garbage";
    const Case cases[] = {
        {"png", input(png(10, 20), "image/png", 10, 20), nullptr},
        {"jpeg", input(jpeg(640, 480), "image/jpeg", 640, 480), nullptr},
        {"png declared as jpeg", input(png(10, 20), "image/jpeg", 10, 20),
         "image mediaType does not match its file signature"},
        {"size off by one before the digest", off_by_one,
         "image byteSize does not match decoded data"},
        {"digest of other bytes", other_digest, "image sha256 does not match decoded data"},
        {"not strict Base64", sloppy, "image dataBase64 is malformed"},
        {"bits after the end", nonzero_tail, "image dataBase64 is malformed"},
        {"shorter than the signature", input(short_png, "image/png", 1, 1),
         "image mediaType does not match its file signature"},
        {"no header chunk", input(no_header, "image/png", 1, 1),
         "image dimensions cannot be decoded"},
        {"dimensions swapped", input(png(10, 20), "image/png", 20, 10),
         "image dimensions do not match decoded data"},
        {"jpeg dimensions", input(jpeg(640, 480), "image/jpeg", 480, 640),
         "image dimensions do not match decoded data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verified = runtime::verify_image_input(c.image);
        if (c.error == nullptr) {
            ASSERT_TRUE(verified.has_value()) << verified.error();
            EXPECT_EQ(verified->sha256, c.image.sha256);
            EXPECT_EQ(verified->width, c.image.width);
            EXPECT_EQ(verified->bytes.size(), c.image.byte_size);
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error(), c.error);
        }
    }
}

TEST(ImageInput, StrictBase64) {
    EXPECT_EQ(support_text::decode_base64(""), "");
    EXPECT_EQ(support_text::decode_base64("YWJj"), "abc");
    EXPECT_EQ(support_text::decode_base64("YWI="), "ab");
    EXPECT_EQ(support_text::decode_base64("YQ=="), "a");
    for (const char* bad : {"YWJ", "YW=j", "YQ==YWJj", "Y===", "YW\nJ", "YW-_", "YR=="}) {
        EXPECT_FALSE(support_text::decode_base64(bad).has_value()) << bad;
    }
}

TEST(TextHelpers, ClausesDisplayTextAndHex) {
    std::vector<std::string> clauses;
    run_policy::first_matching_clause("First one. Second!", [&](std::string_view clause) {
        clauses.emplace_back(clause);
        return false;
    });
    EXPECT_EQ(clauses, (std::vector<std::string>{"First one", "Second", ""}));
    const auto found = run_policy::first_matching_clause(
        "\xE5\x85\x88\xEF\xBC\x8C  \xE4\xB8\x8D\xE8\xA6\x81\xE5\xAE\xA1\xE6\x9F\xA5\xE3\x80\x82",
        [](std::string_view clause) { return clause.starts_with("\xE4\xB8\x8D"); });
    EXPECT_EQ(found, "\xE4\xB8\x8D\xE8\xA6\x81\xE5\xAE\xA1\xE6\x9F\xA5");

    std::string shown;
    subagent_progress::display_text(
        "a\tb\nc\xC2\xA0"
        "d",
        240, shown);
    EXPECT_EQ(shown, "a b c d");
    shown.clear();
    subagent_progress::display_text(std::string(300, 'x'), 240, shown);
    EXPECT_EQ(shown, std::string(240, 'x'));

    std::string hex;
    context::lowercase_hex(std::string("\x00\x0F\xFF", 3), hex);
    EXPECT_EQ(hex, "000fff");
}

}  // namespace
}  // namespace kesto::core
