// The grant records on disk: whole-file replacement, damaged files, the lock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scsitarget/Failure.h"
#include "scsitarget/RecordStore.h"

using namespace ksso::scsitarget;

namespace {

class TgtStore : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ksso-store-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_ + "/state/tgt"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir_;
};

TEST_F(TgtStore, SavesReplacesAndRemovesWholeRecords) {
    RecordStore store(dir_ + "/state");
    RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
    EXPECT_FALSE(store.load("iqn.x:t").has_value());
    TargetRecord r{"iqn.x:t", {}};
    store.save(r);
    r.addLun(LunRecord{1, "S1", "/p", {"iqn.a"}});
    store.save(r);
    std::optional<TargetRecord> back = store.load("iqn.x:t");
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->luns.size(), 1u);
    EXPECT_EQ(back->luns[0].grants, std::vector<std::string>{"iqn.a"});
    // No temporary file stays behind, and the records are private.
    EXPECT_EQ(files(), (std::vector<std::string>{"iqn.x:t.rec", "lock"}));
    EXPECT_EQ(std::filesystem::status(dir_ + "/state/tgt").permissions() &
                  std::filesystem::perms::others_all,
              std::filesystem::perms::none);
    store.remove("iqn.x:t");
    store.remove("iqn.x:t");  // already gone
    EXPECT_FALSE(store.load("iqn.x:t").has_value());
}

TEST_F(TgtStore, DotNamesStayInsideTheDirectory) {
    RecordStore store(dir_ + "/state");
    RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
    store.save(TargetRecord{"..", {}});
    EXPECT_TRUE(store.load("..").has_value());
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/state/tgt/...rec"));
}

TEST_F(TgtStore, ADamagedRecordIsReportedNotDropped) {
    RecordStore store(dir_ + "/state");
    RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
    store.save(TargetRecord{"iqn.x:good", {}});
    std::ofstream(dir_ + "/state/tgt/iqn.x:bad.rec") << "garbage\n";
    EXPECT_THROW(store.load("iqn.x:bad"), Failure);
    std::vector<std::string> problems;
    std::vector<TargetRecord> all = store.loadAll(problems);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "iqn.x:good");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("iqn.x:bad.rec"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/state/tgt/iqn.x:bad.rec"));
}

TEST_F(TgtStore, TheLockExcludesOtherProcesses) {
    RecordStore store(dir_ + "/state");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RecordStore::Lock held = store.lock(std::chrono::milliseconds(1000));
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        ::usleep(300 * 1000);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    try {
        RecordStore::Lock busy = store.lock(std::chrono::milliseconds(50));
        ADD_FAILURE() << "took a lock another process holds";
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), kBusy);
        EXPECT_NE(std::string(f.what()).find("nothing was changed"), std::string::npos);
    }
    // Released when its holder goes.
    auto start = std::chrono::steady_clock::now();
    { RecordStore::Lock later = store.lock(std::chrono::milliseconds(5000)); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(TgtStore, TidHintIsOnlyAHint) {
    RecordStore store(dir_ + "/state");
    RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
    EXPECT_EQ(store.tidHint(), 0);
    store.setTidHint(41);
    EXPECT_EQ(store.tidHint(), 41);
    std::ofstream(dir_ + "/state/tgt/tid-hint") << "junk";
    EXPECT_EQ(store.tidHint(), 0);
}

}  // namespace
