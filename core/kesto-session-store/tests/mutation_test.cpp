#include "kesto-session-store/mutation.h"

#include <functional>

#include <gtest/gtest.h>

#include "kesto-protocol/tests/support/read_fault.h"
#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store {
namespace {

using protocol::test_support::expect_faults;
using protocol::test_support::read_ok;
using test_support::text_fault;
using test_support::utc;

const std::string kRevision = "sha256:" + std::string(64, 'a');

WorkspaceMutationPreparation create_preparation() {
    WorkspaceMutationPreparation p;
    p.mutation_id = "mu-1";
    p.run_id = "run.1";
    p.run_input_id = "q_1";
    p.tool_call_id = "call 1";
    p.operation = WorkspaceMutationOperation::Create;
    p.path = "src/main.cpp";
    p.after_revision = kRevision;
    p.after_byte_size = 12;
    return p;
}

TEST(WorkspaceMutationTest, EveryKeyIsWrittenNullWhenAbsent) {
    const WorkspaceMutationPreparation p = create_preparation();
    std::string direct;
    p.to_json(direct);
    EXPECT_EQ(direct, R"({"mutationId":"mu-1","runId":"run.1","runInputId":"q_1",)"
                      R"("toolCallId":"call 1","operation":"create","path":"src/main.cpp",)"
                      R"("beforeRevision":null,"afterRevision":")" +
                          kRevision + R"(","beforeByteSize":null,"afterByteSize":12})");
    EXPECT_EQ(p.to_value().dump(), R"({"afterByteSize":12,"afterRevision":")" + kRevision +
                                       R"(","beforeByteSize":null,"beforeRevision":null,)"
                                       R"("mutationId":"mu-1","operation":"create",)"
                                       R"("path":"src/main.cpp","runId":"run.1",)"
                                       R"("runInputId":"q_1","toolCallId":"call 1"})");

    WorkspaceMutationReceipt r{p, utc("2025-03-01T08:00:00Z"),
                               WorkspaceMutationCommitSource::Normal};
    std::string receipt;
    r.to_json(receipt);
    EXPECT_EQ(receipt, direct.substr(0, direct.size() - 1) +
                           R"(,"committedAt":"2025-03-01T08:00:00Z","source":"normal"})");
}

TEST(WorkspaceMutationTest, ValidatePreparation) {
    struct Case {
        std::string name;
        std::function<void(WorkspaceMutationPreparation&)> change;
        std::string message;  // "" when accepted
    };
    const std::string kIdentity =
        "session event log is corrupt: workspace mutation identity or path is invalid";
    const std::string kRevisionFault =
        "session event log is corrupt: workspace mutation revision is invalid";
    const std::string kMetadata =
        "session event log is corrupt: workspace mutation metadata is invalid";
    const std::string kIdentifier = "invalid session store identifier";
    using Op = WorkspaceMutationOperation;
    const Case cases[] = {
        {"create", [](auto&) {}, ""},
        {"directory and file", [](auto& p) { p.path = "a/b"; }, ""},
        {"bad mutation id", [](auto& p) { p.mutation_id = ".."; }, kIdentifier},
        {"bad run input id", [](auto& p) { p.run_input_id = "a/b"; }, kIdentifier},
        {"run id of 101 bytes", [](auto& p) { p.run_id = std::string(101, 'r'); }, kIdentifier},
        {"run id of 100 bytes", [](auto& p) { p.run_id = std::string(100, 'r'); }, ""},
        // Identifiers are checked before the path.
        {"bad id and path",
         [](auto& p) {
             p.run_id = "";
             p.path = "/x";
         },
         kIdentifier},
        {"empty tool call", [](auto& p) { p.tool_call_id = ""; }, kIdentity},
        {"tool call of 1024", [](auto& p) { p.tool_call_id = std::string(1024, 't'); }, ""},
        {"tool call of 1025", [](auto& p) { p.tool_call_id = std::string(1025, 't'); }, kIdentity},
        {"two slashes", [](auto& p) { p.path = "a//b"; }, kIdentity},
        {"dot component", [](auto& p) { p.path = "a/./b"; }, kIdentity},
        {"dot dot component", [](auto& p) { p.path = "../b"; }, kIdentity},
        {"leading slash", [](auto& p) { p.path = "/a"; }, kIdentity},
        {"trailing slash", [](auto& p) { p.path = "a/"; }, kIdentity},
        {"percent", [](auto& p) { p.path = "a%2fb"; }, kIdentity},
        {"nul", [](auto& p) { p.path = std::string("a\0b", 3); }, kIdentity},
        {"path of 4096", [](auto& p) { p.path = std::string(4096, 'p'); }, ""},
        {"path of 4097", [](auto& p) { p.path = std::string(4097, 'p'); }, kIdentity},
        {"upper-case revision",
         [](auto& p) { p.after_revision = "sha256:" + std::string(64, 'A'); }, kRevisionFault},
        {"short revision", [](auto& p) { p.after_revision = "sha256:abc"; }, kRevisionFault},
        // Revisions are checked before the operation's shape.
        {"bad before revision on create", [](auto& p) { p.before_revision = "x"; }, kRevisionFault},
        {"create with a before size", [](auto& p) { p.before_byte_size = 1; }, kMetadata},
        {"create without after size", [](auto& p) { p.after_byte_size.reset(); }, kMetadata},
        {"update with all four",
         [&](auto& p) {
             p.operation = Op::Update;
             p.before_revision = kRevision;
             p.before_byte_size = 2097152;
         },
         ""},
        {"update with a size over the limit",
         [&](auto& p) {
             p.operation = Op::Update;
             p.before_revision = kRevision;
             p.before_byte_size = 2097153;
         },
         kMetadata},
        {"update missing a before revision",
         [&](auto& p) {
             p.operation = Op::Update;
             p.before_byte_size = 1;
         },
         kMetadata},
        {"delete",
         [&](auto& p) {
             p.operation = Op::Delete;
             p.before_revision = kRevision;
             p.before_byte_size = 0;
             p.after_revision.reset();
             p.after_byte_size.reset();
         },
         ""},
        {"delete with an after revision",
         [&](auto& p) {
             p.operation = Op::Delete;
             p.before_revision = kRevision;
             p.before_byte_size = 0;
             p.after_byte_size.reset();
         },
         kMetadata},
    };
    for (const Case& c : cases) {
        WorkspaceMutationPreparation p = create_preparation();
        c.change(p);
        const auto result = mutation::validate_preparation(p);
        EXPECT_EQ(result ? std::string() : result.error().message(), c.message) << c.name;
    }
}

TEST(WorkspaceMutationTest, ReadingFaults) {
    const std::string prep =
        R"("mutationId":"m","runId":"r","runInputId":"i","toolCallId":"t","operation":"create","path":"p")";
    expect_faults<WorkspaceMutationPreparation>({
        {"{" + prep + R"(,"beforeRevision":null,"beforeByteSize":null})", ""},
        {"{" + prep + R"(,"afterRevision":"x","beforeByteSize":18446744073709551615})", ""},
        {"{" + prep + R"(,"beforeByteSize":-1})", "invalid value: integer `-1`, expected u64"},
        {"{" + prep + R"(,"beforeByteSize":12.0})",
         "invalid type: floating point `12.0`, expected u64"},
        {"{" + prep + R"(,"committedAt":"2025-03-01T08:00:00Z"})",
         "unknown field `committedAt`, expected one of `mutationId`, `runId`, `runInputId`, "
         "`toolCallId`, `operation`, `path`, `beforeRevision`, `afterRevision`, "
         "`beforeByteSize`, `afterByteSize`"},
        {R"({"mutationId":"m","runId":"r","runInputId":"i","toolCallId":"t","operation":"Update","path":"p"})",
         "unknown variant `Update`, expected one of `create`, `update`, `delete`"},
        {R"({"runId":"r"})", "missing field `mutationId`"},
        {R"(["m","r","i","t","create","p",null,null,null])",
         "invalid length 9, expected struct WorkspaceMutationPreparation with 10 elements"},
        {"null", "invalid type: null, expected struct WorkspaceMutationPreparation"},
    });
    EXPECT_EQ(read_ok<WorkspaceMutationPreparation>(
                  R"({"mutationId":"m","runId":"r","runInputId":"i","toolCallId":"t",)"
                  R"("operation":{"delete":null},"path":"p"})")
                  .operation,
              WorkspaceMutationOperation::Delete);
    EXPECT_EQ(text_fault<WorkspaceMutationPreparation>(
                  R"({"mutationId":"m","runId":"r","runInputId":"i","toolCallId":"t",)"
                  R"("operation":{"update":null},"path":"p"})"),
              "");

    expect_faults<WorkspaceMutationReceipt>({
        {"{" + prep + "}", "missing field `committedAt`"},
        {"{" + prep + R"(,"committedAt":"2025-03-01","source":"normal"})",
         "premature end of input"},
        {"{" + prep + R"(,"committedAt":"2025-03-01T08:00:00Z","source":"lost"})",
         "unknown variant `lost`, expected `normal` or `recovered`"},
        {R"(["m","r","i","t","create","p",null,null,null,null,"2025-03-01T08:00:00Z","normal"])",
         ""},
        {R"(["m","r","i","t","create","p",null,null,null,null,"2025-03-01T08:00:00Z"])",
         "invalid length 11, expected struct WorkspaceMutationReceipt with 12 elements"},
    });
    const auto receipt = read_ok<WorkspaceMutationReceipt>(
        "{" + prep + R"(,"committedAt":"2025-03-01T10:00:00+02:00","source":"recovered"})");
    EXPECT_EQ(receipt.committed_at, utc("2025-03-01T08:00:00Z"));
    EXPECT_EQ(read_ok<WorkspaceMutationReceipt>(
                  "{" + prep + R"(,"committedAt":"2025-03-01 08:00:00Z","source":"normal"})")
                  .committed_at,
              utc("2025-03-01T08:00:00Z"));

    expect_faults<WorkspaceMutationCommittedPayload>({
        {R"({"mutationId":"m","source":"normal","committedAt":"x"})",
         "unknown field `committedAt`, expected `mutationId` or `source`"},
        {R"({"mutationId":"m","source":"recovered"})", ""},
    });
    expect_faults<WorkspaceMutationFailedPayload>({
        {R"({"mutationId":"m"})", "missing field `recovered`"},
        {R"({"mutationId":"m","recovered":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"(["m",true])", ""},
    });
}

TEST(WorkspaceMutationTest, RandomRecordsSurviveWriteReadWrite) {
    test_support::RecordGenerator generate(7);
    for (int i = 0; i < 300; ++i) {
        const WorkspaceMutationReceipt r = generate.receipt();
        std::string text;
        r.to_json(text);
        auto back = protocol::read::from_json_text<WorkspaceMutationReceipt>(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, r);
        std::string again;
        back->to_json(again);
        EXPECT_EQ(again, text);
        auto prep =
            protocol::read::from_json_value<WorkspaceMutationPreparation>(r.preparation.to_value());
        ASSERT_TRUE(prep);
        EXPECT_EQ(*prep, r.preparation);
    }
}

}  // namespace
}  // namespace kesto::store
