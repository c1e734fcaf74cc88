#include "kesto-session-store/writer_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using testing::read_whole;
using testing::TempFolder;

struct Captured {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<StoreLogEvent> events;
    StoreLogger logger() {
        return [this](const StoreLogEvent& event) {
            std::lock_guard guard(mutex);
            messages.emplace_back(event.message);
        };
    }
};

int open_lock(const fs::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void replace_content(int fd, std::string_view bytes) {
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

WriterOwner own_identity() {
    auto own = writer_lock::process_identity(::getpid());
    EXPECT_TRUE(own) << own.error().message();
    return own ? *own : WriterOwner{};
}

TEST(WriterLock, AFreeLockIsTakenAndHoldsOnlyTheNewRecord) {
    TempFolder temp;
    support::UniqueFd fd(open_lock(temp / ".writer.lock"));
    // An older, longer record must not survive behind the new one.
    replace_content(fd.get(), std::string(600, 'x'));
    Captured log;
    ASSERT_TRUE(writer_lock::acquire(fd.get(), log.logger()));
    const WriterOwner own = own_identity();
    EXPECT_EQ(read_whole(temp / ".writer.lock"), writer_lock::owner_line(own));
    const std::string line = writer_lock::owner_line(own);
    EXPECT_EQ(line.rfind("{\"schemaVersion\":1,\"pid\":", 0), 0U) << line;
    EXPECT_NE(line.find(",\"parentPid\":"), std::string::npos);
    EXPECT_NE(line.find("\"processStartMicroseconds\":"), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_TRUE(log.messages.empty());
}

TEST(WriterLock, ABusyLockWithoutAValidRecordIsRefusedWithoutASignal) {
    const WriterOwner own = own_identity();
    std::string valid = writer_lock::owner_line(own);
    valid.pop_back();
    const std::string tail = valid.substr(1);
    struct Case {
        std::string name;
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty", "", "writer lock is busy without valid owner metadata"},
        {"too long", std::string(8193, ' '), "writer lock is busy without valid owner metadata"},
        {"version 2", "{\"schemaVersion\":2," + valid.substr(valid.find("\"pid\"")),
         "writer lock is busy without valid owner metadata"},
        {"pid twice", "{\"pid\":5," + tail, "writer lock is busy without valid owner metadata"},
        {"no path", valid.substr(0, valid.find(",\"executablePath\"")) + "}",
         "writer lock is busy without valid owner metadata"},
        // Valid records naming this very process: never signalled.
        {"own record", valid,
         "writer lock owner is active or could not be verified as a Kesto orphan"},
        {"extra key", "{\"zzz\":[1]," + tail,
         "writer lock owner is active or could not be verified as a Kesto orphan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        support::UniqueFd holder(open_lock(temp / ".writer.lock"));
        ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
        replace_content(holder.get(), c.content);
        support::UniqueFd second(open_lock(temp / ".writer.lock"));
        Captured log;
        auto acquired = writer_lock::acquire(second.get(), log.logger());
        ASSERT_FALSE(acquired);
        EXPECT_EQ(acquired.error().kind, SessionStoreError::Kind::WriterBusy);
        EXPECT_EQ(log.messages, std::vector<std::string>{c.message});
    }
}

TEST(WriterLock, TheOrphanTestRequiresTheSameProcessUserAndProgram) {
    WriterOwner owner;
    owner.pid = 4000;
    owner.parent_pid = 3000;
    owner.uid = 1000;
    owner.process_start_seconds = 100;
    owner.process_start_microseconds = 5;
    owner.executable_path = "/usr/bin/kesto-agent";
    WriterOwner live = owner;
    live.parent_pid = 1;
    WriterOwner own = owner;
    own.pid = 5000;
    own.parent_pid = 4999;
    WriterOwner later_parent = owner;
    later_parent.pid = 3000;
    later_parent.process_start_seconds = 200;
    WriterOwner earlier_parent = later_parent;
    earlier_parent.process_start_seconds = 50;

    struct Case {
        std::string name;
        WriterOwner owner, live, own;
        std::optional<WriterOwner> parent;
        bool orphan;
    };
    auto with = [](WriterOwner record, auto change) {
        change(record);
        return record;
    };
    const std::vector<Case> cases = {
        {"reparented to 1, parent gone", owner, live, own, std::nullopt, true},
        {"reparented to a subreaper", owner, with(live, [](auto& r) { r.parent_pid = 77; }), own,
         std::nullopt, true},
        {"parent pid reused by a later process", owner, live, own, later_parent, true},
        {"recorded parent still runs", owner, live, own, earlier_parent, false},
        {"parent unchanged", owner, with(live, [](auto& r) { r.parent_pid = 3000; }), own,
         std::nullopt, false},
        {"pid 1", with(owner, [](auto& r) { r.pid = 1; }), with(live, [](auto& r) { r.pid = 1; }),
         own, std::nullopt, false},
        {"own pid", owner, live, with(own, [](auto& r) { r.pid = 4000; }), std::nullopt, false},
        {"another user", owner, with(live, [](auto& r) { r.uid = 0; }), own, std::nullopt, false},
        {"pid reused", owner, with(live, [](auto& r) { r.process_start_seconds = 101; }), own,
         std::nullopt, false},
        {"another program", owner, with(live, [](auto& r) { r.executable_path = "/bin/sh"; }), own,
         std::nullopt, false},
        {"we are another program", owner, live,
         with(own, [](auto& r) { r.executable_path = "/bin/sh"; }), std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writer_lock::is_verified_orphan(c.owner, c.live, c.own, c.parent), c.orphan)
            << c.name;
    }
}

// A holder of the lock whose parent exits while this process is a subreaper: the holder is
// reparented to this process, not to process 1, and must still count as an orphan.
class OrphanedHolder {
  public:
    OrphanedHolder(const fs::path& lock, bool ignore_term, bool parent_exits) {
        // The holder reports to the middle process, which passes the report on to this one.
        int to_middle[2];
        int to_test[2];
        EXPECT_EQ(::pipe(to_middle), 0);
        EXPECT_EQ(::pipe(to_test), 0);
        middle_ = ::fork();
        if (middle_ == 0) {
            const pid_t holder = ::fork();
            if (holder == 0) {
                if (ignore_term) ::signal(SIGTERM, SIG_IGN);
                support::UniqueFd fd(open_lock(lock));
                const bool taken = writer_lock::acquire(fd.get(), {}).has_value();
                const int32_t self = taken ? ::getpid() : -1;
                (void)!::write(to_middle[1], &self, sizeof self);
                for (;;) ::pause();
            }
            int32_t pid = 0;
            (void)!::read(to_middle[0], &pid, sizeof pid);
            (void)!::write(to_test[1], &pid, sizeof pid);
            if (parent_exits) ::_exit(0);
            for (;;) ::pause();
        }
        for (int fd : {to_middle[0], to_middle[1], to_test[1]}) ::close(fd);
        EXPECT_EQ(::read(to_test[0], &holder_, sizeof holder_),
                  static_cast<ssize_t>(sizeof holder_));
        ::close(to_test[0]);
        if (parent_exits) {
            ::waitpid(middle_, nullptr, 0);
            middle_ = -1;
        }
    }
    ~OrphanedHolder() {
        for (pid_t pid : {static_cast<pid_t>(holder_), middle_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t holder() const { return holder_; }
    pid_t middle() const { return middle_; }
    // Collects the holder once this process's signal ended it.
    bool reaped() {
        int status = 0;
        if (::waitpid(holder_, &status, 0) != holder_) return false;
        holder_ = -1;
        return WIFSIGNALED(status);
    }

  private:
    pid_t middle_ = -1;
    int32_t holder_ = -1;
};

class SubreaperTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(SubreaperTest, AnOrphanedHolderIsStoppedAndTheLockRecovered) {
    struct Case {
        bool ignore_term;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {false,
         {"terminating verified orphaned Kesto session writer",
          "recovered session writer lock after SIGTERM"}},
        {true,
         {"terminating verified orphaned Kesto session writer",
          "orphaned Kesto session writer ignored SIGTERM; sending SIGKILL",
          "recovered session writer lock after SIGKILL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ignore_term ? "ignores SIGTERM" : "stops on SIGTERM");
        TempFolder temp;
        OrphanedHolder orphan(temp / ".writer.lock", c.ignore_term, true);
        ASSERT_GT(orphan.holder(), 0);
        auto live = writer_lock::process_identity(orphan.holder());
        ASSERT_TRUE(live);
        EXPECT_EQ(live->parent_pid, static_cast<std::uint32_t>(::getpid()));

        support::UniqueFd fd(open_lock(temp / ".writer.lock"));
        Captured log;
        auto acquired = writer_lock::acquire(fd.get(), log.logger());
        ASSERT_TRUE(acquired) << acquired.error().message();
        EXPECT_EQ(log.messages, c.messages);
        EXPECT_TRUE(orphan.reaped());
        EXPECT_EQ(read_whole(temp / ".writer.lock"), writer_lock::owner_line(own_identity()));
    }
}

TEST_F(SubreaperTest, AHolderWhoseParentRunsIsLeftAlone) {
    TempFolder temp;
    OrphanedHolder holder(temp / ".writer.lock", false, false);
    ASSERT_GT(holder.holder(), 0);
    support::UniqueFd fd(open_lock(temp / ".writer.lock"));
    std::vector<StoreLogEvent> events;
    std::vector<std::int64_t> parents;
    auto acquired = writer_lock::acquire(fd.get(), [&](const StoreLogEvent& event) {
        for (const auto& field : event.fields) {
            if (field.name == "owner_parent_pid")
                parents.push_back(std::get<std::int64_t>(field.value));
        }
        events.push_back(event);
    });
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().kind, SessionStoreError::Kind::WriterBusy);
    EXPECT_EQ(parents, std::vector<std::int64_t>{holder.middle()});
    EXPECT_EQ(::kill(holder.holder(), 0), 0) << "the holder must not be signalled";
}

}  // namespace
}  // namespace kesto::store
