// A world for tests of the plug-in against a real tgtd of the test's own on
// loopback: the tgtd, the configuration files that point the plug-in's
// platform layers at it, developer snapshots as files, and requests.
#pragma once

#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeWorld.h"
#include "PrivateTgtd.h"
#include "StressSupport.h"
#include "TgtAgreement.h"

namespace stress {

constexpr int kTargetSide = 1 << 5;
constexpr int kDevSnapSubclient = 12;
constexpr int kMountA = 21;
constexpr int kMountB = 22;
inline const std::string kIqnA = "iqn.2026-12.com.example:mount-a";
inline const std::string kIqnB = "iqn.2026-12.com.example:mount-b";
// Each tgtadm run's limit; a hung tgtd costs a request this long per run.
constexpr int kTgtadmLimitMs = 1500;

// Uuid("aaaaaaaa", 7) gives "aaaaaaaa-0000-4000-8000-000000000007"; the prefix must be eight
// hexadecimal digits for the usual UUID shape.
inline std::string Uuid(const std::string& prefix, int i) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%012d", i);
    return prefix + "-0000-4000-8000-" + tail;
}

// "<lun>|<serial>|<initiator>"
inline std::vector<std::string> Fields(const std::string& lunProps) {
    // "5|S0|x" gives three fields and "5|S0" two, while an empty string gives none. A trailing
    // separator adds no empty field, so check the size before indexing.
    std::vector<std::string> f;
    std::stringstream in(lunProps);
    std::string part;
    while (std::getline(in, part, '|'))
        f.push_back(part);
    return f;
}

// Gives each test its own directory, tgtd and configuration. SetUp() starts the daemon and points
// KSSO_CONFIG_DIR at the directory; the test then loads the plug-in, sends Requests and checks
// disagreements(). The environment variable and the fakes belong to the whole process, so tests of
// this fixture cannot run side by side in one process.
class TgtdTest : public testing::Test {
protected:
    void SetUp() override {
        if (!PrivateTgtd::Available())
            GTEST_SKIP() << "tgtd and tgtadm are not installed";
        fakes::ResetAll();
        const std::string d = dir_.path();
        state_ = d + "/state";
        std::filesystem::create_directories(d + "/devsnaps");
        tgtd_ = std::make_unique<PrivateTgtd>(d + "/tgtd.log");
        std::string error;
        ASSERT_TRUE(tgtd_->start(error)) << error;
        // Must follow start(), since both files contain ports that are known only once tgtd runs.
        writeConfig(PrivateTgtd::Tgtadm());
        const char* old = std::getenv("KSSO_CONFIG_DIR");
        // The flag tells an unset variable from an empty one, so that TearDown() can unset it
        // again instead of leaving it empty.
        hadConfigDir_ = old != nullptr;
        oldConfigDir_ = old != nullptr ? old : "";
        ::setenv("KSSO_CONFIG_DIR", d.c_str(), 1);
    }
    void TearDown() override {
        // Null when SetUp() skipped the test, as TearDown() runs even then.
        if (tgtd_)
            tgtd_->kill();
        if (hadConfigDir_)
            ::setenv("KSSO_CONFIG_DIR", oldConfigDir_.c_str(), 1);
        else
            ::unsetenv("KSSO_CONFIG_DIR");
        fakes::ResetAll();
    }

    void writeConfig(const std::string& tgtadm) {
        const std::string d = dir_.path();
        WriteFile(d + "/registry.ini",
                  "[Platform]\nsPhysicalMachine = storage-a\n[ScsiTarget]\nsTgtadm = " + tgtadm +
                      // A stand-in tgtadm sees only what is sent through it.
                      (tgtadm != PrivateTgtd::Tgtadm() ? "\nsTgtTransport = tgtadm" : "") +
                      "\nnTgtControlPort = " + std::to_string(tgtd_->controlPort()) +
                      "\nsTgtdCommand =\nsDevSnapDir = " + d + "/devsnaps\nsStateDir = " + state_ +
                      "\nnTgtadmTimeoutMs = " + std::to_string(kTgtadmLimitMs) + "\n");
        // Client 7 has to match the server host id that Request puts into its records, and the two
        // mount hosts give kMountA and kMountB different initiators.
        WriteFile(
            d + "/clients.ini",
            "[client 7]\nhostname = 127.0.0.1\niscsi_port = " + std::to_string(tgtd_->port()) +
                "\n[client " + std::to_string(kMountA) + "]\ndevsnap_initiator_iqn = " + kIqnA +
                "\n[client " + std::to_string(kMountB) + "]\ndevsnap_initiator_iqn = " + kIqnB +
                "\n[subclient " + std::to_string(kDevSnapSubclient) + "]\ndevsnap = 1\n");
    }

    // Developer snapshots are files named by their UUID.
    std::vector<std::string> devSnaps(const std::string& prefix, int n) {
        std::vector<std::string> uuids;
        for (int i = 0; i < n; ++i) {
            uuids.push_back(Uuid(prefix, i));
            // Created empty and then extended to 1 << 20 bytes, 1 MiB, so the backing store has a
            // size without its data being written.
            WriteFile(dir_.path() + "/devsnaps/" + uuids.back(), "");
            ::truncate((dir_.path() + "/devsnaps/" + uuids.back()).c_str(), 1 << 20);
        }
        return uuids;
    }

    std::vector<std::string> disagreements() { return Disagreements(ReadTgtState(*tgtd_, state_)); }

    // Declared before tgtd_ and so destroyed after it: the directory holding the daemon's log is
    // removed last.
    TempDir dir_;
    std::string state_;
    std::unique_ptr<PrivateTgtd> tgtd_;
    bool hadConfigDir_ = false;
    std::string oldConfigDir_;
};

// One request of developer snapshots, made in this process.
struct Request {
    // uuids must not be empty, since the settings for the whole request go into the first record.
    explicit Request(const std::vector<std::string>& uuids, int mountHost = kMountA) {
        for (size_t i = 0; i < uuids.size(); ++i) {
            records.push_back(std::make_unique<fakes::FakeSnapInfo>("snap" + std::to_string(i)));
            records.back()->uuid = uuids[i];
            // The SCSI server host: loopback, with tgtd's portal (clients.ini).
            records.back()->values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = 7;
            // The pointer stays valid while records grows, because the vector moves the
            // unique_ptrs and not the objects they own.
            ptrs.push_back(records.back().get());
        }
        // Ends the array but is left out of the count that map() and unmap() pass.
        ptrs.push_back(nullptr);
        fakes::FakeSnapInfo& first = *records.front();
        first.values[KSSO::GET_VALUE_VOLUME_FLAGS] = kTargetSide;
        first.values[KSSO::GET_VALUE_SUBCLINET_ID] = kDevSnapSubclient;
        first.values[KSSO::GET_VALUE_MOUNT_HOST_ID] = mountHost;
    }
    // The plug-in must have loaded with its symbols found, or mapSnaps is null. Calling unmap() on
    // the same Request hands back the same records, with whatever the map wrote into them.
    int map(LoadedPlugin& plugin) {
        fakes::FakeOSUtil os;
        return plugin.mapSnaps(ptrs.data(), static_cast<short>(records.size()), &os);
    }
    int unmap(LoadedPlugin& plugin) {
        fakes::FakeOSUtil os;
        return plugin.unmapSnaps(ptrs.data(), static_cast<short>(records.size()), &os);
    }
    std::vector<std::unique_ptr<fakes::FakeSnapInfo>> records;
    std::vector<KSSO::SnapInfo*> ptrs;
};

}  // namespace stress
