#include "kesto-core/tools/transcript_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kesto::core {
namespace {

using models::AgentImage;
using models::AgentMessage;

AgentImage image(std::string id) {
    AgentImage out;
    out.attachment_id = std::move(id);
    out.media_type = "image/png";
    out.width = 2;
    out.height = 3;
    out.byte_size = 70;
    out.sha256 = std::string(64, 'a');
    return out;
}

TEST(TranscriptHelpers, ImagesOfTheFirstUserMessageWithTheIdentifier) {
    const std::vector<AgentMessage> conversation = {
        {AgentMessage::User{"m:1", "look at these", {image("A"), image("B")}}},
        {AgentMessage::Assistant{"m:2", "seen", {}}},
        {AgentMessage::User{"m:3", "and without images?", {}}},
        {AgentMessage::Tool{"m:4", "{}"}},
        // A later copy of the same question, as a rebase may leave it.
        {AgentMessage::User{"m:1", "look at this one", {image("C")}}},
    };
    struct Case {
        std::string id;
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"m:1", std::vector<std::string>{"A", "B"}},
        {"m:3", std::vector<std::string>{}},
        // Only user messages are looked at.
        {"m:2", std::nullopt},
        {"m:4", std::nullopt},
        {"m:9", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto images = transcript::user_message_images(conversation, c.id);
        ASSERT_EQ(images.has_value(), c.expected.has_value()) << c.id;
        if (!images) continue;
        std::vector<std::string> ids;
        for (const auto& found : *images) ids.push_back(found.attachment_id);
        EXPECT_EQ(ids, *c.expected) << c.id;
    }
    EXPECT_EQ(transcript::user_message_images(conversation, "m:1")->front(), image("A"));
    EXPECT_FALSE(transcript::user_message_images({}, "m:1"));
}

}  // namespace
}  // namespace kesto::core
