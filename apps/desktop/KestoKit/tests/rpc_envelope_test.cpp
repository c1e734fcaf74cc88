#include <gtest/gtest.h>

#include "Agent/RPCEnvelope.h"
#include "kesto-support/json_reader.h"

namespace kesto {
namespace {

using Kind = EnvelopeReadError::Kind;

support::Expected<RPCEnvelope, EnvelopeReadError> read(std::string_view text) {
    return RPCEnvelope::read(support::parse_json(text).value());
}

TEST(RPCEnvelopeTest, ReaderRefusesEverythingButTheThreeShapes) {
    struct Case {
        const char* text;
        std::optional<Kind> kind;  // absent: accepted
        const char* description;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"m","params":{}})", std::nullopt, ""},
        {R"({"jsonrpc":"2.0","id":"a","method":"m","params":{"x":1}})", std::nullopt, ""},
        {R"({"jsonrpc":"2.0","id":"a","result":null})", std::nullopt, ""},
        {R"({"jsonrpc":"2.0","id":"a","error":{"code":-1,"message":"m","extra":1}})", std::nullopt,
         ""},
        {R"({"jsonrpc":"2.0","method":"m"})", Kind::dataCorrupted,
         "invalid request or notification envelope"},
        {R"({"jsonrpc":"2.0","method":"m","params":null})", Kind::dataCorrupted,
         "invalid request or notification envelope"},
        {R"({"jsonrpc":"2.0","method":"m","params":[]})", Kind::typeMismatch, ""},
        {R"({"jsonrpc":"2.0","id":"","method":"m","params":{}})", Kind::dataCorrupted,
         "invalid request or notification envelope"},
        {R"({"jsonrpc":"2.0","method":"","params":{}})", Kind::dataCorrupted,
         "invalid request or notification envelope"},
        {R"({"jsonrpc":"2.0","id":"a","method":"m","params":{},"result":1})", Kind::dataCorrupted,
         "invalid request or notification envelope"},
        {R"({"jsonrpc":"2.0","id":"a","error":null})", Kind::dataCorrupted,
         "invalid response envelope"},
        {R"({"jsonrpc":"2.0","id":"a","result":1,"error":{"code":1,"message":"m"}})",
         Kind::dataCorrupted, "invalid response envelope"},
        {R"({"jsonrpc":"2.0","id":"a"})", Kind::dataCorrupted, "invalid response envelope"},
        {R"({"jsonrpc":"2.0","id":"a","result":1,"params":{}})", Kind::dataCorrupted,
         "invalid response envelope"},
        {R"({"jsonrpc":"2.0","id":"","result":1})", Kind::dataCorrupted,
         "invalid response envelope"},
        {R"({"jsonrpc":"2.0","id":null,"result":1})", Kind::dataCorrupted,
         "invalid response envelope"},
        {R"({"jsonrpc":"2.0","id":7,"result":1})", Kind::typeMismatch, ""},
        {R"({"jsonrpc":"2.00","id":"a","result":1})", Kind::dataCorrupted, "jsonrpc must be 2.0"},
        {R"({"jsonrpc":"1.0","id":"a","result":1})", Kind::dataCorrupted, "jsonrpc must be 2.0"},
        {R"({"jsonrpc":"1.0","id":"a","result":1,"extra":0})", Kind::dataCorrupted,
         "unknown JSON-RPC envelope field"},
        {R"({"id":"a","result":1})", Kind::missingKey, ""},
        {R"([1])", Kind::typeMismatch, ""},
        {R"({"jsonrpc":"2.0","id":"a","error":{"message":"m"}})", Kind::missingKey, ""},
    };
    for (const auto& c : cases) {
        const auto envelope = read(c.text);
        if (!c.kind) {
            EXPECT_TRUE(envelope) << c.text;
            continue;
        }
        ASSERT_FALSE(envelope) << c.text;
        EXPECT_EQ(envelope.error().kind, *c.kind) << c.text;
        if (*c.description) {
            EXPECT_EQ(envelope.error().description, c.description) << c.text;
        }
    }
}

TEST(RPCEnvelopeTest, ReadValuesKeepTheirContents) {
    const auto response = read(R"({"jsonrpc":"2.0","id":"a","result":null})").value();
    EXPECT_EQ(response.result, JSONValue());
    const auto request =
        read(R"({"jsonrpc":"2.0","id":"r","method":"m","params":{"k":[1,{"z":null}]}})").value();
    EXPECT_EQ(request.params->dump().value(), R"({"k":[1,{"z":null}]})");
    const auto failed =
        read(R"({"jsonrpc":"2.0","id":"a","error":{"code":-32009,"message":"no","data":null}})")
            .value();
    EXPECT_EQ(failed.error, (RPCErrorPayload{-32009, "no", std::nullopt}));
    EXPECT_EQ(JSONValue(request.toJson()).dump().value(),
              R"({"id":"r","jsonrpc":"2.0","method":"m","params":{"k":[1,{"z":null}]}})");
}

TEST(RPCEnvelopeTest, ErrorDescriptionShowsOnlyKnownReasonsAndCounts) {
    struct Case {
        const char* data;
        const char* description;
    };
    const Case cases[] = {
        {R"({"reasonCode":"promptNotEmpty","reason":"prompt must not be empty"})",
         "Bad: prompt must not be empty"},
        {R"({"reasonCode":"promptNotEmpty","reason":"prompt must not be empty!"})", "Bad"},
        {R"({"reasonCode":"other","reason":"prompt must not be empty"})", "Bad"},
        {R"({"expected":3,"actual":5})", "Bad (expected 3, actual 5)."},
        {R"({"expected":3.0,"actual":5})", "Bad (expected 3, actual 5)."},
        {R"({"expected":3})", "Bad"},
        {R"({"expected":2.5,"actual":5})", "Bad"},
        {R"([1])", "Bad"},
    };
    for (const auto& c : cases) {
        const RPCErrorPayload payload{-32602, "Bad",
                                      JSONValue(support::parse_json(c.data).value())};
        EXPECT_EQ(payload.errorDescription(), c.description) << c.data;
    }
}

TEST(RPCEnvelopeTest, KestoErrorsDifferByCaseAndMessage) {
    const KestoError a{KestoError::Kind::validation, "Same."};
    const KestoError b{KestoError::Kind::invalidProtocol, "Same."};
    EXPECT_EQ(a.errorDescription(), "Same.");
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kesto
