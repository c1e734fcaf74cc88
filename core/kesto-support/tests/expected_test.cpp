#include "kesto-support/expected.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kesto::support {
namespace {

enum class Fault { Bad, Worse };

Expected<int, Fault> parse_digit(char c) {
    if (c < '0' || c > '9') return unexpected(Fault::Bad);
    return c - '0';
}

Expected<void, Fault> check_digit(char c) {
    return parse_digit(c).transform([](int) {});
}

TEST(Expected, HoldsAValueOrAnError) {
    Expected<std::string, Fault> value = std::string("text");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "text");
    EXPECT_EQ(value->size(), 4u);
    EXPECT_EQ(value.value(), "text");
    EXPECT_EQ(value.value_or("other"), "text");

    Expected<std::string, Fault> error = unexpected(Fault::Worse);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), Fault::Worse);
    EXPECT_THROW((void)error.value(), BadExpectedAccess);
    EXPECT_EQ(error.value_or("other"), "other");

    Expected<std::string, Fault> in_place(std::in_place, 3, 'x');
    EXPECT_EQ(*in_place, "xxx");
    Expected<std::string, std::string> same_types(unexpect, "why");
    EXPECT_EQ(same_types.error(), "why");
    EXPECT_EQ((Expected<std::string, std::string>("what").value()), "what");

    // Move-only values move out.
    Expected<std::unique_ptr<int>, Fault> owned = std::make_unique<int>(5);
    std::unique_ptr<int> taken = std::move(owned).value();
    EXPECT_EQ(*taken, 5);
}

TEST(Expected, ChainsWithAndThenTransformAndTransformError) {
    const auto doubled =
        parse_digit('4').and_then([](int v) -> Expected<int, Fault> { return v * 2; });
    EXPECT_EQ(doubled, 8);
    const auto failed = parse_digit('x').and_then([](int) -> Expected<int, Fault> {
        ADD_FAILURE() << "must not run on an error";
        return 0;
    });
    EXPECT_EQ(failed, unexpected(Fault::Bad));
    const Expected<int, Fault> lvalue = 3;
    EXPECT_EQ(lvalue.and_then([](const int& v) -> Expected<int, Fault> { return v + 1; }), 4);

    Expected<std::string, Fault> text =
        parse_digit('7').transform([](int v) { return std::to_string(v); });
    EXPECT_EQ(text, "7");
    int side_effect = 0;
    Expected<void, Fault> done = parse_digit('2').transform([&](int v) { side_effect = v; });
    EXPECT_TRUE(done);
    EXPECT_EQ(side_effect, 2);

    Expected<int, std::string> described =
        parse_digit('?').transform_error([](Fault) { return std::string("not a digit"); });
    EXPECT_EQ(described, unexpected(std::string("not a digit")));
    EXPECT_EQ(parse_digit('1').transform_error([](Fault) { return 0; }), 1);
}

TEST(Expected, VoidSpecialisation) {
    Expected<void, Fault> ok;
    EXPECT_TRUE(ok.has_value());
    EXPECT_NO_THROW(ok.value());
    Expected<void, Fault> bad = unexpected(Fault::Bad);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Fault::Bad);
    EXPECT_THROW(bad.value(), BadExpectedAccess);

    bool ran = false;
    const Expected<int, Fault> chained = check_digit('1').and_then([&]() -> Expected<int, Fault> {
        ran = true;
        return 1;
    });
    EXPECT_EQ(chained, 1);
    EXPECT_TRUE(ran);
    const Expected<int, Fault> skipped =
        check_digit('x').and_then([]() -> Expected<int, Fault> { return 1; });
    EXPECT_EQ(skipped, unexpected(Fault::Bad));
    Expected<void, std::string> described =
        check_digit('x').transform_error([](Fault) { return std::string("bad"); });
    EXPECT_EQ(described.error(), "bad");
}

TEST(Expected, Equality) {
    using E = Expected<int, Fault>;
    EXPECT_EQ(E(1), E(1));
    EXPECT_NE(E(1), E(2));
    EXPECT_NE(E(1), E(unexpect, Fault::Bad));
    EXPECT_EQ(E(unexpect, Fault::Bad), E(unexpect, Fault::Bad));
    EXPECT_NE(E(unexpect, Fault::Bad), E(unexpect, Fault::Worse));
    EXPECT_TRUE(E(1) == 1);
    EXPECT_FALSE(E(unexpect, Fault::Bad) == 1);
    EXPECT_TRUE(E(unexpect, Fault::Bad) == unexpected(Fault::Bad));
    EXPECT_FALSE(E(1) == unexpected(Fault::Bad));

    using V = Expected<void, Fault>;
    EXPECT_EQ(V(), V());
    EXPECT_NE(V(), V(unexpect, Fault::Bad));
    EXPECT_EQ(V(unexpect, Fault::Bad), unexpected(Fault::Bad));
    EXPECT_NE(V(unexpect, Fault::Bad), V(unexpect, Fault::Worse));
}

}  // namespace
}  // namespace kesto::support
