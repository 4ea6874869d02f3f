// The grant records on disk: whole-file replacement, damaged files, the lock,
// and a state directory that is trusted only while it is ours.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/RecordStore.h"

using namespace ksso::scsitarget;

namespace {

// Runs the record store against a real directory and, where it matters, against a second forked
// process. Fixture tests get their own directory under /tmp, open one or more stores on its state
// subdirectory, and check both what the store returns and which files it leaves. The usual order
// is to take the lock in an inner scope, save or remove, let the lock go, and then commit, which
// turns a .pending file into a .rec file. The record text tests need no directory and call
// FormatRecord and ParseRecord directly.
class TgtStore : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ksso-store-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal. It creates the directory with mode 0700, which the store's
        // check of the parent directory relies on.
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Lists only the top level of state/tgt, so what lies inside conf, holders and marks does not
    // show. The iterator throws if the directory does not exist, so a store must have created it
    // first.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_ + "/state/tgt"))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets the result be compared with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir_;
};

TEST_F(TgtStore, SavesReplacesAndRemovesWholeRecords) {
    RecordStore store(dir_ + "/state");
    {
        RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
        // A name that was never saved gives an empty optional, not a Failure; Failure is kept for
        // records that exist but cannot be used.
        EXPECT_FALSE(store.load("iqn.x:t").has_value());
        TargetRecord r{"iqn.x:t", {}};
        store.save(r);
        // The second save has to replace the first: reading back one LUN instead of none shows
        // that the newer version won.
        r.addLun(LunRecord{1, "S1", "/p", {"iqn.a"}});
        store.save(r);
        std::optional<TargetRecord> back = store.load("iqn.x:t");
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(back->luns.size(), 1u);
        EXPECT_EQ(back->luns[0].grants, std::vector<std::string>{"iqn.a"});
        // Seen by every process at once, durable only once committed.
        EXPECT_EQ(files(), (std::vector<std::string>{"conf", "holders", "iqn.x:t.pending", "lock",
                                                     "marks"}));
    }
    // The lock's scope has ended before commit is called, and the tests keep to that order
    // throughout. The returned list holds problems, so empty means that everything pending was
    // made durable.
    EXPECT_TRUE(store.commit(std::chrono::milliseconds(100)).empty());
    // No temporary file stays behind, and the records are private.
    EXPECT_EQ(files(),
              (std::vector<std::string>{"conf", "holders", "iqn.x:t.rec", "lock", "marks"}));
    EXPECT_EQ(store.load("iqn.x:t")->luns.size(), 1u);
    // Masking with others_all leaves just the three permission bits of other users; none of them
    // may be set. Group bits are not looked at here.
    EXPECT_EQ(std::filesystem::status(dir_ + "/state/tgt").permissions() &
                  std::filesystem::perms::others_all,
              std::filesystem::perms::none);
    {
        RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
        store.remove("iqn.x:t");
        // Removing twice must not throw, so a caller can repeat a removal without first checking
        // whether the record is there.
        store.remove("iqn.x:t");  // already gone
        // The removal is seen at once, before the commit, in the same way as a save.
        EXPECT_FALSE(store.load("iqn.x:t").has_value());
    }
    EXPECT_TRUE(store.commit(std::chrono::milliseconds(100)).empty());
    EXPECT_FALSE(store.load("iqn.x:t").has_value());
}

TEST_F(TgtStore, DotNamesStayInsideTheDirectory) {
    RecordStore store(dir_ + "/state");
    RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
    // Used bare as a path, this name would be the parent directory. With the suffix it becomes an
    // ordinary file name: ".." plus ".pending" gives "...pending", with three dots.
    store.save(TargetRecord{"..", {}});
    EXPECT_TRUE(store.load("..").has_value());
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/state/tgt/...pending"));
}

TEST_F(TgtStore, ADamagedRecordIsReportedNotDropped) {
    RecordStore store(dir_ + "/state");
    RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
    store.save(TargetRecord{"iqn.x:good", {}});
    // Written under the final name, past the store, so that it looks like a committed record. The
    // stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the next load.
    std::ofstream(dir_ + "/state/tgt/iqn.x:bad.rec") << "garbage\n";
    EXPECT_THROW(store.load("iqn.x:bad"), Failure);
    std::vector<std::string> problems;
    // Loading one damaged record by name throws, but loading all of them goes on: the good record
    // is returned, though still only pending, and the bad one becomes an entry in problems.
    std::vector<TargetRecord> all = store.loadAll(problems);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "iqn.x:good");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("iqn.x:bad.rec"), std::string::npos);
    // Reporting leaves the damaged file where it is, so its contents can still be examined.
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/state/tgt/iqn.x:bad.rec"));
}

TEST_F(TgtStore, TheLockExcludesOtherProcesses) {
    RecordStore store(dir_ + "/state");
    // The pipe orders the two processes: the child writes its byte only after it has the lock, so
    // the parent's read returns no earlier than that.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit, which runs no destructors. The lock is therefore let go
        // by the end of the process and not by the Lock object, as it would be after a crash.
        RecordStore::Lock held = store.lock(std::chrono::milliseconds(1000));
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        ::usleep(300 * 1000);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    try {
        // Waiting 50 ms falls well inside the 300 ms for which the child keeps the lock, so this
        // attempt has to time out.
        RecordStore::Lock busy = store.lock(std::chrono::milliseconds(50));
        ADD_FAILURE() << "took a lock another process holds";
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), kBusy);
        EXPECT_NE(std::string(f.what()).find("nothing was changed"), std::string::npos);
    }
    // Released when its holder goes.
    auto start = std::chrono::steady_clock::now();
    { RecordStore::Lock later = store.lock(std::chrono::milliseconds(5000)); }
    // The child lets go after about 300 ms, while the wait could last 5 s. Finishing in under 2 s
    // shows that the waiter notices the release and does not sit out its whole limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(TgtStore, TidHintIsOnlyAHint) {
    RecordStore store(dir_ + "/state");
    RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
    // With no hint stored yet the answer is 0, the same as for the unreadable hint below, so
    // callers have one value to handle and no exception.
    EXPECT_EQ(store.tidHint(), 0);
    store.setTidHint(41);
    EXPECT_EQ(store.tidHint(), 41);
    std::ofstream(dir_ + "/state/tgt/tid-hint") << "junk";
    EXPECT_EQ(store.tidHint(), 0);
}

// Records are whole or damaged: a record cut short anywhere, or with any byte
// altered, is refused rather than read as a record granting less or else.
TEST(TgtRecordText, CutOrAlteredRecordsReadAsDamaged) {
    TargetRecord r("iqn.2026-12.com.example:t");
    // The record carries a holder, an identity, a live LUN and a pending one with its own holder
    // and grants, so the cuts and changes below fall in many kinds of line.
    r.holders.push_back(std::string(32, 'a'));
    LunRecord l(1, "S1", "/srv/p.img", {"iqn.2026-12.com.example:mount-a"});
    l.identity = "ino:2049:12";
    r.addLun(l);
    LunRecord pending(2, "S2", "/srv/q.img");
    pending.state = LunState::Pending;
    pending.holder = std::string(32, 'b');
    pending.pendingGrants = {"iqn.2026-12.com.example:mount-b"};
    r.addLun(pending);
    const std::string text = FormatRecord(r);
    // Parsing and formatting again must give the same bytes. This also proves that the untouched
    // text is accepted, without which the refusals below would mean nothing.
    ASSERT_EQ(FormatRecord(ParseRecord(text)), text);
    // Starts at 0, the empty text, and ends one byte short of the whole, so even the loss of the
    // last byte alone has to be noticed.
    for (size_t n = 0; n < text.size(); ++n)
        EXPECT_THROW(ParseRecord(text.substr(0, n)), Failure) << "cut to " << n << " bytes";
    for (size_t i = 0; i < text.size(); ++i) {
        std::string altered = text;
        // Flipping the lowest bit often gives text that is still well formed: '1' (0x31) becomes
        // '0' (0x30), so LUN 1 would read as LUN 0. Checking the syntax alone would let that
        // through; the checksum has to catch it.
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        EXPECT_THROW(ParseRecord(altered), Failure) << "byte " << i << " altered";
    }
}

// Records of the version before the checksum are still read, but one that
// lost its last bytes is damaged, not a grant to a shorter name.
TEST(TgtRecordText, OlderRecordsAreReadUnlessCutShort) {
    const std::string v1 =
        "ksso-tgt-target 1\ntarget iqn.x:t\nlun 1 S1 /srv/p.img\ngrant 1 iqn.x:mount-a\n";
    TargetRecord r = ParseRecord(v1);
    ASSERT_EQ(r.luns.size(), 1u);
    EXPECT_EQ(r.luns[0].grants, std::vector<std::string>{"iqn.x:mount-a"});
    // The older text says nothing about a LUN's state, and such a LUN is taken as Live.
    EXPECT_EQ(r.luns[0].state, LunState::Live);
    // Two bytes less removes the line break and the final "a", leaving "grant 1 iqn.x:mount-".
    // That would still parse as a grant to another name, so the lost line break is what gives the
    // damage away.
    EXPECT_THROW(ParseRecord(v1.substr(0, v1.size() - 2)), Failure);
}

TEST_F(TgtStore, AStateDirectoryThatIsNotOursIsRefused) {
    const std::string state = dir_ + "/state";
    // One way to spoil a good state directory, with the words the refusal must contain, so that a
    // case cannot pass by being refused for some other reason.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* mention;
    };
    // The lambdas capture by reference and run later, inside the loop, on paths that outlive them.
    // Giving a file to uid 65534 normally takes root, so the ownership case depends on running
    // with that right.
    const std::vector<Case> cases = {
        {"writable by others", [&] { ::chmod(state.c_str(), 0777); },
         "writable by group or others"},
        {"owned by another user", [&] { (void)!::chown((state + "/tgt").c_str(), 65534, 65534); },
         "owned by uid 65534"},
        {"a symlink",
         [&] {
             // The link leads to the very directory the store made a moment ago, with its contents
             // unchanged; being reached through a link is enough for a refusal.
             std::filesystem::rename(state, dir_ + "/elsewhere");
             std::filesystem::create_directory_symlink(dir_ + "/elsewhere", state);
         },
         "symbolic link"},
        {"its lock a symlink",
         [&] {
             std::filesystem::remove(state + "/tgt/lock");
             std::filesystem::create_symlink(dir_ + "/victim", state + "/tgt/lock");
         },
         "symbolic link"},
        {"below a directory others may write", [&] { ::chmod(dir_.c_str(), 0777); },
         "without the sticky bit"},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left. remove_all deletes a symlink itself and not what it
        // points to, so the moved directory has to be removed under its own name.
        std::filesystem::remove_all(dir_ + "/elsewhere");
        std::filesystem::remove_all(state);
        ::chmod(dir_.c_str(), 0700);
        {
            // A store first builds a proper directory and locks it, which shows that the state was
            // acceptable until the case changed it.
            RecordStore fresh(state);
            RecordStore::Lock held = fresh.lock(std::chrono::milliseconds(100));
        }
        c.make();
        // Constructed outside the try block: opening a store on a spoiled directory is expected to
        // succeed, and the refusal to come from lock().
        RecordStore store(state);
        try {
            RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
            ADD_FAILURE() << c.what << ": the state directory was used";
        } catch (const Failure& f) {
            EXPECT_EQ(f.code(), kWouldWidenAccess) << c.what;
            EXPECT_NE(std::string(f.what()).find(c.mention), std::string::npos)
                << c.what << ": " << f.what();
        }
        // The lock case points a link at this path, where nothing exists. Opening the lock through
        // the link with permission to create would have made the file.
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/victim")) << c.what;
    }
    ::chmod(dir_.c_str(), 0700);
}

// A record file someone else could have written, or a link to one, grants
// nothing; and a link planted where a record goes is replaced, not followed.
TEST_F(TgtStore, RecordFilesThatAreNotOursAreRefusedAndLinksNotFollowed) {
    RecordStore store(dir_ + "/state");
    // Held in an optional so that the lock can be dropped for each commit and taken again
    // afterwards within one scope.
    std::optional<RecordStore::Lock> held(store.lock(std::chrono::milliseconds(100)));
    const std::string tgt = dir_ + "/state/tgt/";
    const std::string victim = dir_ + "/victim";
    store.save(TargetRecord("iqn.x:good"));
    held.reset();
    store.commit(std::chrono::milliseconds(100));
    held.emplace(store.lock(std::chrono::milliseconds(100)));
    // A copy of a committed record, placed outside the state directory, serves as the target of
    // the link and as the source of the other two files.
    std::filesystem::copy_file(tgt + "iqn.x:good.rec", victim);
    std::filesystem::create_symlink(victim, tgt + "iqn.x:linked.rec");
    // copy_file carries the permissions over as well, so the mode has to be widened after the
    // copy.
    std::filesystem::copy_file(victim, tgt + "iqn.x:open.rec");
    ::chmod((tgt + "iqn.x:open.rec").c_str(), 0666);
    std::filesystem::copy_file(victim, tgt + "iqn.x:theirs.rec");
    (void)!::chown((tgt + "iqn.x:theirs.rec").c_str(), 65534, 65534);
    for (const char* name : {"iqn.x:linked", "iqn.x:open", "iqn.x:theirs"})
        EXPECT_THROW(store.load(name), Failure) << name;
    std::vector<std::string> problems;
    EXPECT_EQ(store.loadAll(problems).size(), 1u);
    // One problem for each of the linked, open and foreign files; the good record still loads
    // beside them.
    EXPECT_EQ(problems.size(), 3u);
    const std::string before = [&] {
        std::ifstream in(victim);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Saving under the linked name must end with a regular file in the link's place, while the
    // file the link pointed to keeps the bytes read above.
    store.save(TargetRecord("iqn.x:linked"));
    held.reset();
    store.commit(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::is_symlink(tgt + "iqn.x:linked.rec"));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

// A client's token stays taken while it lives, and a killed client's token
// is seen as gone and swept, as are temporary files a killed writer left.
TEST_F(TgtStore, ClientTokensTellLiveClientsFromKilledOnes) {
    RecordStore mine(dir_ + "/state");
    { RecordStore::Lock held = mine.lock(std::chrono::milliseconds(100)); }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own store instead of using the inherited one, so that it has a token
        // of its own to send.
        RecordStore theirs(dir_ + "/state");
        { RecordStore::Lock held = theirs.lock(std::chrono::milliseconds(1000)); }
        (void)!::write(pipeFds[1], theirs.holder().data(), theirs.holder().size());
        ::pause();
        ::_exit(0);
    }
    char token[32];
    // Blocks until the child has written its token, which it does after locking once. The child
    // then pauses, so it is certainly alive for the check below. The token has no terminating
    // zero, hence the explicit length.
    ASSERT_EQ(::read(pipeFds[0], token, sizeof token), 32);
    const std::string theirs(token, sizeof token);
    EXPECT_TRUE(mine.alive(mine.holder()));
    EXPECT_TRUE(mine.alive(theirs));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked after waitpid, when the killed process is gone for good and can no longer hold
    // anything.
    EXPECT_FALSE(mine.alive(theirs));
    // A well-formed token that nobody holds counts as gone, and so does one made of path
    // components, without an exception in either case.
    EXPECT_FALSE(mine.alive(std::string(32, '0')));
    EXPECT_FALSE(mine.alive("../../lock"));
    std::ofstream(dir_ + "/state/tgt/.tmp.99999.0") << "half";
    RecordStore::Lock held = mine.lock(std::chrono::milliseconds(100));
    // Called with the lock held, so no other client is partway through a write under the lock
    // while leftovers are removed.
    mine.sweep();
    EXPECT_EQ(files(), (std::vector<std::string>{"conf", "holders", "lock", "marks"}));
    // The sweep tells tokens apart by whether their client lives: the killed child's is gone,
    // while that of the store doing the sweeping stays.
    EXPECT_EQ(std::filesystem::directory_iterator(dir_ + "/state/tgt/holders")->path().filename(),
              mine.holder());
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string, so a check that some name is not in it also
// passes when the file does not exist.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The name, LUN, serial and path are fixed, so two of these records differ only in who is granted
// access.
TargetRecord Granted(const std::vector<std::string>& initiators) {
    TargetRecord r("iqn.x:t");
    r.addLun(LunRecord{1, "S1", "/srv/p.img", initiators});
    return r;
}

// tgt's service may load the configuration files after a crash that lost
// whatever had not reached the disk: a grant enters its file only once its
// record is durable, and leaves it at once.
TEST_F(TgtStore, ConfigurationFilesNeverGrantMoreThanTheDurableRecord) {
    const std::string conf = dir_ + "/state/tgt/conf/iqn.x:t.conf";
    RecordStore store(dir_ + "/state");
    // Takes and drops the lock around each save, so the commit that follows runs without it.
    auto save = [&](const TargetRecord& r) {
        RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
        store.save(r);
    };
    auto commit = [&] { EXPECT_TRUE(store.commit(std::chrono::milliseconds(100)).empty()); };

    save(Granted({"iqn.a"}));
    EXPECT_EQ(Slurp(conf).find("iqn.a"), std::string::npos) << "granted before durable";
    commit();
    EXPECT_NE(Slurp(conf).find("iqn.a"), std::string::npos) << "not granted once durable";

    // b comes and a goes in one save: a leaves at once, b waits for the commit.
    save(Granted({"iqn.b"}));
    // After this save the file may name only those who are in both the durable record {a} and the
    // new one {b}, which is nobody.
    EXPECT_EQ(Slurp(conf).find("iqn.a"), std::string::npos);
    EXPECT_EQ(Slurp(conf).find("iqn.b"), std::string::npos);
    commit();
    EXPECT_NE(Slurp(conf).find("iqn.b"), std::string::npos);

    TargetRecord going = Granted({"iqn.b"});
    // Marking the record as deleting takes the whole configuration file away at the save, and the
    // commit must not bring it back.
    going.deleting = true;
    save(going);
    EXPECT_FALSE(std::filesystem::exists(conf));
    commit();
    EXPECT_FALSE(std::filesystem::exists(conf));
}

// A machine crash may leave the newer version cut short: the durable record
// (the last call that ended well) stands, the damage is reported, and the
// next commit clears it away.
TEST_F(TgtStore, ANewerVersionCutByACrashGivesWayToTheDurableRecord) {
    RecordStore store(dir_ + "/state");
    {
        RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
        store.save(Granted({"iqn.a"}));
    }
    store.commit(std::chrono::milliseconds(100));
    const std::string pending = dir_ + "/state/tgt/iqn.x:t.pending";
    // The newer version adds a grant for b. Half of its text is written as the pending file, with
    // mode 0600 so that the cut and not the permissions is what makes it unusable.
    const std::string newer = FormatRecord(Granted({"iqn.a", "iqn.b"}));
    {
        std::ofstream out(pending);
        out << newer.substr(0, newer.size() / 2);
    }
    ::chmod(pending.c_str(), 0600);
    // A second store stands for the process that starts after the crash and knows only what is on
    // disk.
    RecordStore next(dir_ + "/state");
    {
        RecordStore::Lock held = next.lock(std::chrono::milliseconds(100));
        // With the pending file unusable, load falls back to the .rec file rather than throwing.
        EXPECT_EQ(next.load("iqn.x:t")->luns[0].grants, std::vector<std::string>{"iqn.a"});
        std::vector<std::string> problems;
        EXPECT_EQ(next.loadAll(problems).size(), 1u);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("iqn.x:t.pending"), std::string::npos) << problems[0];
        // Takes over pending files this store did not write, so that its next commit deals with
        // them. It is called under the lock, before that commit.
        next.adoptPending();
    }
    // The commit reports the damage once more, deletes the cut file and leaves the durable grant
    // to a as it was.
    std::vector<std::string> problems = next.commit(std::chrono::milliseconds(100));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(pending));
    EXPECT_EQ(next.load("iqn.x:t")->luns[0].grants, std::vector<std::string>{"iqn.a"});
}

// kill -9 between a save and the commit: every other process sees the save,
// and the next service start makes it durable.
TEST_F(TgtStore, WhatAKilledClientSavedIsSeenAndMadeDurableByTheNext) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The lock's scope closes before the kill, so the save is complete and only the commit is left
    // undone.
    if (child == 0) {
        RecordStore theirs(dir_ + "/state");
        {
            RecordStore::Lock held = theirs.lock(std::chrono::milliseconds(1000));
            theirs.save(Granted({"iqn.a"}));
        }
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms that the child died by the signal; had it ended in another way, the rest would not
    // show what a kill leaves behind.
    ASSERT_TRUE(WIFSIGNALED(status));
    RecordStore next(dir_ + "/state");
    {
        RecordStore::Lock held = next.lock(std::chrono::milliseconds(100));
        ASSERT_TRUE(next.load("iqn.x:t").has_value());
        next.adoptPending();
    }
    EXPECT_TRUE(next.commit(std::chrono::milliseconds(100)).empty());
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/state/tgt/iqn.x:t.rec"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/state/tgt/iqn.x:t.pending"));
    // The adopted save goes the whole way: its pending file becomes the durable record, and only
    // then does the grant enter the configuration file.
    EXPECT_NE(Slurp(dir_ + "/state/tgt/conf/iqn.x:t.conf").find("iqn.a"), std::string::npos);
}

// The caches are rewritten in place: a file a killed writer cut, or left
// with the tail of a longer one, is damaged, never a shorter list.
TEST_F(TgtStore, CachesRewrittenInPlaceTellWholeFromCut) {
    RecordStore store(dir_ + "/state");
    RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
    const std::string path = dir_ + "/state/tgt/unfinished";
    store.setUnfinished({"iqn.x:one", "iqn.x:two"});
    EXPECT_EQ(store.unfinished(), (std::vector<std::string>{"iqn.x:one", "iqn.x:two"}));
    const std::string whole = Slurp(path);
    store.setUnfinished({"iqn.x:one"});
    const std::string shorter = Slurp(path);
    // The second entry imitates a short list written over a longer one without cutting the file:
    // the new bytes, then whatever of the old text lay beyond them.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"cut short", whole.substr(0, whole.size() - 3)},
        {"an old tail", shorter + whole.substr(shorter.size())},
        {"no header", "iqn.x:one\n"},
    };
    for (const auto& [what, text] : damaged) {
        std::ofstream(path, std::ios::trunc) << text;
        // Damage reads as the single entry "*", so the caller can tell it from an empty list and
        // from a shorter one.
        EXPECT_EQ(store.unfinished(), std::vector<std::string>{"*"}) << what;
    }
    store.setUnfinished({});
    EXPECT_TRUE(store.unfinished().empty());
    EXPECT_TRUE(std::filesystem::exists(path));  // emptied, not unlinked

    store.saveMark("iqn.x:one", {7, 123456});
    ASSERT_TRUE(store.loadMark("iqn.x:one").has_value());
    EXPECT_EQ(store.loadMark("iqn.x:one")->value, 123456);
    std::ofstream(dir_ + "/state/tgt/marks/iqn.x:one", std::ios::trunc) << "7 123456\n";
    // The two numbers alone, without the rest of what saveMark writes, are not accepted. A damaged
    // mark reads as absent, where a damaged list reads as "*".
    EXPECT_FALSE(store.loadMark("iqn.x:one").has_value());
}

}  // namespace

namespace {

// A record rewritten in place over a longer one keeps the file's size, the
// rest padded with line breaks, so that no old tail is ever read; a record
// too large for one page is replaced whole instead.
TEST_F(TgtStore, RecordsRewrittenInPlaceReadAsTheLastWrite) {
    const std::string pending = dir_ + "/state/tgt/iqn.x:t.pending";
    RecordStore store(dir_ + "/state");
    {
        RecordStore::Lock held = store.lock(std::chrono::milliseconds(100));
        store.save(Granted({"iqn.a", "iqn.b", "iqn.c"}));
        const auto longer = std::filesystem::file_size(pending);
        store.save(Granted({"iqn.a"}));
        // The shorter record leaves the size unchanged because line breaks fill the rest, yet it
        // must still read as a grant to a alone.
        EXPECT_EQ(std::filesystem::file_size(pending), longer);
        EXPECT_EQ(store.load("iqn.x:t")->luns[0].grants, std::vector<std::string>{"iqn.a"});

        TargetRecord big("iqn.x:t");
        // Serials, paths and initiator names alone come to about 51 bytes a LUN, some 4,050 bytes
        // for 80. The words around them take the text past 4096.
        for (int n = 1; n <= 80; ++n)
            big.addLun(LunRecord{n,
                                 "S" + std::to_string(n),
                                 "/srv/lun-" + std::to_string(n),
                                 {"iqn.2026-12.com.example:mount-host-" + std::to_string(n)}});
        store.save(big);
        EXPECT_GT(std::filesystem::file_size(pending), 4096u);
        EXPECT_EQ(store.load("iqn.x:t")->luns.size(), 80u);
        store.save(Granted({"iqn.b"}));
        // Going back to a small record must not keep the large size: the file is replaced and not
        // padded out to its former length.
        EXPECT_LT(std::filesystem::file_size(pending), 4096u);
    }
    EXPECT_TRUE(store.commit(std::chrono::milliseconds(100)).empty());
    EXPECT_EQ(store.load("iqn.x:t")->luns[0].grants, std::vector<std::string>{"iqn.b"});

    // Padding is line breaks only: anything else after the checksum line is
    // an altered record.
    const std::string text = FormatRecord(Granted({"iqn.a"}));
    EXPECT_NO_THROW(ParseRecord(text + "\n\n\n"));
    EXPECT_THROW(ParseRecord(text + "\nx\n"), Failure);
}

}  // namespace
