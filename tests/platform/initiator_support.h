// Fixtures of the initiator backend tests: a scripted fake iscsiadm in a
// private directory and a fake sysfs tree.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "initiator/Settings.h"

namespace initiator_test {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ksso-initiator-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// tests/platform/fake-iscsiadm behind a wrapper that gives it its own state
// directory, so suites running side by side never share one.
class FakeIscsiadm {
public:
    explicit FakeIscsiadm(const fs::path& dir) : dir_(dir / "iscsiadm-state") {
        fs::create_directories(dir_);
        program_ = (dir / "iscsiadm").string();
        WriteFile(program_, "#!/bin/sh\nFAKE_ISCSIADM_DIR='" + dir_.string() + "' exec '" +
                                KSSO_TEST_DATA_DIR "/fake-iscsiadm' \"$@\"\n");
        fs::permissions(program_, fs::perms::owner_all);
    }

    const std::string& program() const { return program_; }

    // Runs whose arguments, joined by spaces, match glob exit with exitCode
    // and print output; uses = 0 answers every such run, n > 0 the next n.
    // Each run it answers removes the paths in `removes`.
    void on(const std::string& glob, int exitCode, const std::string& output = "", int uses = 0,
            const std::vector<fs::path>& removes = {}) {
        rule(glob, std::to_string(exitCode), output, uses);
        if (!removes.empty()) {
            std::ofstream effect(dir_ / ("effect." + std::to_string(rules_)));
            for (const fs::path& p : removes)
                effect << p.string() << '\n';
        }
    }
    void hangOn(const std::string& glob) { rule(glob, "hang", "", 0); }

    std::vector<Args> calls() const {
        std::vector<Args> result;
        std::ifstream in(dir_ / "calls");
        std::string line;
        while (std::getline(in, line)) {
            Args args;
            std::istringstream fields(line);
            std::string arg;
            while (std::getline(fields, arg, '\x1f'))
                args.push_back(arg);
            result.push_back(args);
        }
        return result;
    }

private:
    void rule(const std::string& glob, const std::string& code, const std::string& output,
              int uses) {
        std::string out = "-";
        if (!output.empty()) {
            out = "out." + std::to_string(++outputs_);
            WriteFile(dir_ / out, output);
        }
        ++rules_;
        std::ofstream(dir_ / "rules", std::ios::app)
            << (uses == 0 ? std::string("*") : std::to_string(uses)) << ' ' << code << ' ' << out
            << ' ' << glob << '\n';
    }

    fs::path dir_;
    std::string program_;
    int outputs_ = 0;
    int rules_ = 0;
};

// This host's initiator name, and the portal its logins go through, in the
// fixtures below.
const std::string kThisHost = "iqn.2026-12.com.example:this-host";
const std::string kPortalAddress = "127.0.0.1";
constexpr int kPortalPort = 3260;

// class/iscsi_session/sessionSID/{targetname,initiatorname,state,ifacename,
//     device/targetH:C:T/H:C:T:L/{block/NAME,vpd_pg83}}
class FakeSysfs {
public:
    explicit FakeSysfs(const fs::path& root) : root_(root) {
        fs::create_directories(root_ / "class" / "iscsi_session");
    }
    const fs::path& root() const { return root_; }

    // A session as the kernel shows one that our login made: logged in,
    // through the default iface, as kThisHost, to kPortalAddress:kPortalPort.
    // initiatorName "" leaves it without an initiatorname file; the others
    // are changed through state(), iface() and portal().
    void session(int sid, const std::string& iqn, const std::string& initiatorName = kThisHost) {
        WriteFile(sessionDir(sid) / "targetname", iqn + "\n");
        if (!initiatorName.empty())
            WriteFile(sessionDir(sid) / "initiatorname", initiatorName + "\n");
        state(sid, "LOGGED_IN");
        iface(sid, "default");
        portal(sid, kPortalAddress, kPortalPort);
    }
    void state(int sid, const std::string& state) {
        WriteFile(sessionDir(sid) / "state", state + "\n");
    }
    void iface(int sid, const std::string& name) {
        WriteFile(sessionDir(sid) / "ifacename", name + "\n");
    }
    void portal(int sid, const std::string& address, int port) {
        const fs::path c =
            root_ / "class" / "iscsi_connection" / ("connection" + std::to_string(sid) + ":0");
        WriteFile(c / "persistent_address", address + "\n");
        WriteFile(c / "persistent_port", std::to_string(port) + "\n");
    }
    // VPD page 0x80 of a LUN, as tgt serves its scsi_sn: 36 bytes NUL-padded.
    void serial(int sid, const std::string& hctl, const std::string& serial) {
        std::string sn = serial;
        sn.resize(36, '\0');
        WriteFile(lunDir(sid, hctl) / "vpd_pg80",
                  std::string{'\0', '\x80', '\0', static_cast<char>(sn.size())} + sn);
    }
    // hctl "2:0:0:1"; block "" makes a LUN without a block device.
    void lun(int sid, const std::string& hctl, const std::string& block = "",
             const std::vector<std::string>& partitions = {}) {
        const fs::path dir = lunDir(sid, hctl);
        fs::create_directories(dir);
        if (block.empty())
            return;
        fs::create_directories(dir / "block" / block);
        for (const std::string& p : partitions)
            fs::create_directories(dir / "block" / block / p);
    }
    // A disk whose device identification page carries the given T10 id, as
    // tgt serves a LUN's scsi_id.
    void taggedLun(int sid, const std::string& hctl, const std::string& block,
                   const std::string& t10Id);
    void vpdPage(int sid, const std::string& hctl, const std::string& page) {
        WriteFile(lunDir(sid, hctl) / "vpd_pg83", page);
    }

    fs::path sessionDir(int sid) const {
        return root_ / "class" / "iscsi_session" / ("session" + std::to_string(sid));
    }
    fs::path lunDir(int sid, const std::string& hctl) const {
        return sessionDir(sid) / "device" / ("target" + hctl.substr(0, hctl.rfind(':'))) / hctl;
    }

private:
    fs::path root_;
};

// One designator: code set, association and type, then the identifier.
inline std::string Designator(int codeSet, int association, int type, const std::string& id) {
    return std::string{static_cast<char>(codeSet), static_cast<char>((association << 4) | type),
                       '\0', static_cast<char>(id.size())} +
           id;
}

// VPD page 0x83 of a disk LUN as tgt serves it: two NAA designators, then
// the T10 vendor identifier, 36 bytes NUL-padded.
inline std::string TgtDeviceIdPage(const std::string& t10Id) {
    std::string id = t10Id;
    id.resize(36, '\0');
    const std::string body = Designator(1, 0, 3, std::string(8, '\x60')) +
                             Designator(1, 0, 3, std::string(8, '\x30')) + Designator(2, 0, 1, id);
    return std::string{'\0', '\x83', static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size() & 0xff)} +
           body;
}

inline void FakeSysfs::taggedLun(int sid, const std::string& hctl, const std::string& block,
                                 const std::string& t10Id) {
    lun(sid, hctl, block);
    vpdPage(sid, hctl, TgtDeviceIdPage(t10Id));
}

// What the backend logged, for tests that check its texts: the lines of
// every level but debug (one per iscsiadm run), which are kept apart.
class CapturedLog {
public:
    ksso::initiator::LogSink sink() {
        return [this](ksso::os::LogLevel level, const std::string& m) {
            if (level == ksso::os::LogLevel::Debug) {
                runs_.push_back(m);
                return;
            }
            lines_.push_back(m);
            levels_.push_back(level);
        };
    }
    const std::vector<std::string>& lines() const { return lines_; }
    const std::vector<ksso::os::LogLevel>& levels() const { return levels_; }
    const std::vector<std::string>& runs() const { return runs_; }
    std::string all() const {
        std::string text;
        for (const std::string& l : lines_)
            text += l + "\n";
        return text;
    }
    void clear() {
        lines_.clear();
        levels_.clear();
        runs_.clear();
    }

private:
    std::vector<std::string> lines_;
    std::vector<ksso::os::LogLevel> levels_;
    std::vector<std::string> runs_;
};

inline ksso::initiator::Settings SettingsFor(const FakeIscsiadm& iscsiadm, const FakeSysfs& sysfs,
                                             CapturedLog* log = nullptr) {
    ksso::initiator::Settings s;
    s.iscsiadm = iscsiadm.program();
    s.sysfsRoot = sysfs.root().string();
    s.initiatorNameFile = (sysfs.root() / "initiatorname.iscsi").string();
    WriteFile(s.initiatorNameFile, "InitiatorName=" + kThisHost + "\n");
    s.devRoot = (sysfs.root() / "dev").string();
    if (log != nullptr)
        s.log = log->sink();
    return s;
}

}  // namespace initiator_test
