// What the kernel target backend refuses before configfs sees anything, and
// how a configfs write that fails is reported and undone.
#include <gtest/gtest.h>

#include "lio_support.h"
#include "scsitarget/lio/LioNames.h"

using namespace liofix;
using ksso::scsitarget::kInvalidRequest;
using ksso::scsitarget::LioPortalProblem;

namespace {

// Sends faulty requests to the kernel target backend over a fake configfs and checks both the
// error and what is left behind. Bad names and paths must fail with the tree and the state
// directory as they were before. A hook then spoils one attribute in the middle of making a LUN,
// and the error text and the removal of the half-made LUN are checked. Portal strings are tested
// by themselves and once through the backend's constructor.
const std::string kTarget = "iqn.2026-12.com.example:hw.snap3";
const std::string kA = "iqn.2026-12.com.example:host-a";

// Lists the configfs tree and the state directory as strings, so two moments can be compared as
// sets. A state file counts by path and size, not by content, and paths containing /holders are
// left out.
std::set<std::string> Everything(LioWorld& w) {
    std::set<std::string> all = w.configfs().Tree();
    for (const auto& e : std::filesystem::recursive_directory_iterator(w.dir() + "/state"))
        if (e.path().string().find("/holders") == std::string::npos)
            all.insert(e.path().string() + " " +
                       (e.is_regular_file() ? std::to_string(e.file_size()) : "dir"));
    return all;
}

TEST(LioChecks, BadNamesAndPathsAreRefusedBeforeAnythingIsWritten) {
    LioWorld w;
    LioBackend& b = w.client();
    b.startService();
    b.addTarget(kTarget, "");
    // A real target and LUN exist before the requests, so the mapHost cases fail for their
    // initiator name and not for want of something to map.
    const int lun = ExportLun(b, kTarget, w.backing("one.img"));
    // The prefix has 24 bytes, which with 200 more makes 224, one over the limit of 223.
    const std::string longName = "iqn.2026-12.com.example:" + std::string(200, 'x');
    // Taken after the setup; each request below is compared with this same state.
    const std::set<std::string> before = Everything(w);
    std::string serial;
    int n = 0;
    // The requests only run in the loop below; they capture by reference, so the locals they use
    // must outlive it.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"target with a slash", [&] { b.addTarget("iqn.2026-12.com.example:a/b", ""); }},
        {"target of dots", [&] { b.addTarget("..", ""); }},
        {"upper-case target", [&] { b.addTarget("iqn.2026-12.com.Example:a", ""); }},
        {"empty target", [&] { b.addTarget("", ""); }},
        {"initiator with a slash", [&] { b.mapHost(lun, kTarget, "iqn.x:../../lun/lun_1"); }},
        {"initiator of dots", [&] { b.mapHost(lun, kTarget, ".."); }},
        {"initiator with a comma", [&] { b.mapHost(lun, kTarget, "iqn.x:a,b"); }},
        {"initiator with a blank", [&] { b.mapHost(lun, kTarget, "iqn.x:a b"); }},
        {"initiator over 223 bytes", [&] { b.mapHost(lun, kTarget, longName); }},
        {"remap to a slash", [&] { b.remapHost(lun, kTarget, kA, "a/b"); }},
        {"relative backing path",
         [&] {
             b.createLun(kTarget, KsScsiServer::BStorHwSnap, Props(kTarget, "one.img"), serial, n);
         }},
        {"missing backing path",
         [&] {
             b.createLun(kTarget, KsScsiServer::BStorHwSnap, Props(kTarget, w.dir() + "/none"),
                         serial, n);
         }},
        {"directory as backing path",
         [&] {
             // The path is absolute and exists, so only its being a directory can be the reason
             // for refusal.
             b.createLun(kTarget, KsScsiServer::BStorHwSnap, Props(kTarget, w.dir()), serial, n);
         }},
        {"developer snapshot outside its folder",
         [&] {
             // The snapshot is given by name, not by path; "../x" would climb out of the folder.
             b.createLun(kTarget, KsScsiServer::BStorDevSnap,
                         " -h s -ti " + kTarget + " -ssid ../x", serial, n);
         }},
    };
    for (const auto& [what, request] : cases) {
        try {
            request();
            ADD_FAILURE() << what << ": accepted";
        } catch (const Failure& f) {
            EXPECT_EQ(f.code(), kInvalidRequest) << what << ": " << f.what();
            EXPECT_NE(std::string(f.what()).find("nothing was changed"), std::string::npos)
                << what << ": " << f.what();
        }
        // Compared after each request, so a change is first reported under the case that made it.
        EXPECT_EQ(Everything(w), before) << what;
    }
}

// As root, a mode bit stops no write: the attribute is missing, or a
// directory stands in its place, as under a kernel that lacks it.
TEST(LioChecks, FailedWriteNamesThePathAndTheKernelsWordsAndIsUndone) {
    // The second text is what the system says for the failed write: ENOENT for the missing file,
    // EISDIR for the directory.
    const std::vector<std::pair<const char*, const char*>> damages = {
        {"missing", "No such file or directory"}, {"directory", "Is a directory"}};
    for (const auto& [damage, words] : damages) {
        LioWorld w;
        LioBackend& b = w.client();
        b.startService();
        b.addTarget(kTarget, "");
        std::string attribute;
        // The hook runs before the write it is told about, so the damage is in place when the
        // backend opens the file. Copying damage into a std::string makes the comparison below one
        // of text, not of pointers.
        w.configfs().hook = [&, damage = std::string(damage)](const std::string& op,
                                                              const std::string& path) {
            if (op != "write" || path.find("wwn/vpd_unit_serial") == std::string::npos)
                return;
            // Kept for the check that the error quotes the full path.
            attribute = w.configfs().full(path);
            std::filesystem::remove(attribute);
            if (damage == "directory")
                std::filesystem::create_directory(attribute);
        };
        try {
            ExportLun(b, kTarget, w.backing("one.img"));
            ADD_FAILURE() << damage << ": the LUN was made";
        } catch (const Failure& f) {
            const std::string text = f.what();
            EXPECT_NE(text.find("'" + attribute + "'"), std::string::npos) << text;
            EXPECT_NE(text.find(words), std::string::npos) << text;
            EXPECT_NE(text.find("dmesg"), std::string::npos) << text;
            EXPECT_NE(text.find("the new LUN was removed again"), std::string::npos) << text;
        }
        // Taken off before the checks, as it refers to locals of this pass and would damage later
        // writes too.
        w.configfs().hook = nullptr;
        EXPECT_TRUE(w.configfs().subdirs(Tpg(kTarget) + "/lun").empty()) << damage;
        // The backend's own list must have forgotten the LUN as well, not just configfs.
        EXPECT_TRUE(b.listLuns("llt", " -h s -llt -ti " + kTarget).empty()) << damage;
        // In the other case the hook has put a directory of its own inside the storage object, so
        // an empty folder is required only here.
        if (std::string(damage) == "missing") {
            EXPECT_TRUE(w.configfs().subdirs("target/core/fileio_4096").empty());
        }
    }
}

TEST(LioChecks, PortalMustBeAnAddressAndAPort) {
    // The port runs from 1 to 65535 without leading zeros, and an IPv6 address needs brackets to
    // set it apart from the port. Host names and anything after the port are refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.0.0.0:3260", true},       {"127.0.0.1:3261", true},
        {"[::]:3260", true},          {"[fe80::1]:65535", true},
        {"0.0.0.0", false},           {"0.0.0.0:0", false},
        {"0.0.0.0:65536", false},     {":3260", false},
        {"host.example:3260", false}, {"::1:3260", false},
        {"0.0.0.0:32a", false},       {"0.0.0.0:03260", false},
        {"[::]:3260/../x", false},    {"", false}};
    for (const auto& [portal, ok] : cases)
        EXPECT_EQ(LioPortalProblem(portal).empty(), ok)
            << portal << ": " << LioPortalProblem(portal);

    LioWorld w;
    ksso::scsitarget::Settings s = w.settings();
    // An address without its port, refused in the table above, must also stop the constructor,
    // with an error that names the setting.
    s.lioPortal = "0.0.0.0";
    try {
        LioBackend b(s, nullptr, std::make_unique<FakeConfigFs>(w.configfs().root()), [] {});
        ADD_FAILURE() << "a portal without a port was taken";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find("sLioPortal"), std::string::npos) << f.what();
    }
}

}  // namespace
