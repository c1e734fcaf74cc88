// The stored sign-in session record: exact bytes, strict reading and the checks before a session.

#include <gtest/gtest.h>

#include <string>

#include "orvanel-llm-provider/stored_session.h"

namespace orvanel {
namespace {

OrvanelSession sample() {
    OrvanelSession s;
    s.access_token = "acc\"\n";
    s.refresh_token = "ref";
    s.expires_at_ms = 1'700'000'000'000;
    s.domain = "corp.example";
    s.uid = "42";
    return s;
}

bool same(const OrvanelSession& a, const OrvanelSession& b) {
    return a.access_token == b.access_token && a.refresh_token == b.refresh_token &&
           a.expires_at_ms == b.expires_at_ms &&
           a.refresh_expires_at_ms == b.refresh_expires_at_ms && a.domain == b.domain &&
           a.uid == b.uid && a.enterprise_id == b.enterprise_id;
}

TEST(StoredOrvanelSession, WritesCompactBytesAndReadsThemBack) {
    const auto bytes = StoredOrvanelSession::from_session(sample()).write();
    EXPECT_EQ(bytes.expose(),
              R"({"schema_version":1,"access_token":"acc\"\n","refresh_token":"ref",)"
              R"("expires_at_ms":1700000000000,"refresh_expires_at_ms":null,)"
              R"("domain":"corp.example","uid":"42","enterprise_id":""})");
    for (std::int64_t refresh : {std::int64_t{-5}, std::int64_t{1'800'000'000'000}}) {
        auto session = sample();
        session.refresh_expires_at_ms = refresh;
        session.enterprise_id = "e";
        auto read = StoredOrvanelSession::read(
            StoredOrvanelSession::from_session(session).write().expose());
        ASSERT_TRUE(read.has_value()) << read.error().display();
        auto back = read->to_session();
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(same(*back, session));
    }
    auto read = StoredOrvanelSession::read(bytes.expose());
    ASSERT_TRUE(read.has_value());
    auto back = read->to_session();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(same(*back, sample()));
    EXPECT_FALSE(back->refresh_expires_at_ms.has_value());
}

TEST(StoredOrvanelSession, ReadingAndChecks) {
    const std::string tail = R"("domain":"d","uid":"u","enterprise_id":"")";
    auto record = [&](const std::string& version, const std::string& access,
                      const std::string& expires) {
        return R"({"schema_version":)" + version + R"(,"access_token":)" + access +
               R"(,"refresh_token":"r","expires_at_ms":)" + expires + "," + tail + "}";
    };
    enum Outcome { Session, Unreadable, Invalid };
    struct Case {
        std::string bytes;
        Outcome outcome;
    };
    const Case cases[] = {
        {record("1", R"("a")", "1"), Session},
        {record("1", R"("a")", "1") + "\r\n", Session},
        {" \t" + record("1", R"(" ")", "1"), Session},
        {record("2", R"("a")", "1"), Invalid},
        {record("0", R"("a")", "1"), Invalid},
        {record("1.0", R"("a")", "1"), Unreadable},
        {record("-1", R"("a")", "1"), Unreadable},
        {record("4294967296", R"("a")", "1"), Unreadable},
        {record("1", R"("")", "1"), Invalid},
        {record("1", "null", "1"), Unreadable},
        {record("1", R"("a")", "0"), Invalid},
        {record("1", R"("a")", "-7"), Invalid},
        {record("1", R"("a")", "1.7e12"), Unreadable},
        {record("1", R"("a")", "9223372036854775808"), Unreadable},
        {record("1", R"("a")", "1") + "x", Unreadable},
        {record("1", R"("a")", "1") + "{}", Unreadable},
        {R"({"extra":{"x":[1,"y"]},"n":3,"s":"t","a":[],)" + record("1", R"("a")", "1").substr(1),
         Session},
        {R"({"uid":"v",)" + record("1", R"("a")", "1").substr(1), Unreadable},
        {R"({"\u0075id":"v",)" + record("1", R"("a")", "1").substr(1), Unreadable},
        {R"({"schema_version":1,"access_token":"a","refresh_token":"r","expires_at_ms":1,)"
         R"("domain":"d","uid":"u"})",
         Unreadable},
        {R"({"schema_version":1,"access_token":"a","refresh_token":"r","expires_at_ms":1,)"
         R"("domain":"","uid":"u","enterprise_id":""})",
         Invalid},
        {R"({"schema_version":1,"access_token":"a","refresh_token":"r","expires_at_ms":1,)"
         R"("refresh_expires_at_ms":"soon","domain":"d","uid":"u","enterprise_id":""})",
         Unreadable},
        {"[]", Unreadable},
        {R"( [1,"a","r",1,null,"d","u",""])", Unreadable},
    };
    for (const auto& c : cases) {
        auto read = StoredOrvanelSession::read(c.bytes);
        if (c.outcome == Unreadable) {
            EXPECT_FALSE(read.has_value()) << c.bytes;
            continue;
        }
        ASSERT_TRUE(read.has_value()) << c.bytes << " -> " << read.error().display();
        EXPECT_EQ(read->to_session().has_value(), c.outcome == Session) << c.bytes;
    }
}

}  // namespace
}  // namespace orvanel
