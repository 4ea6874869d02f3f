// A directory tree in place of configfs for the kernel target backend: on
// mkdir it creates what the kernel creates in the directories the backend
// relies on (attribute files, default groups), on rmdir it removes those
// again and refuses, as configfs does, while entries made by hand remain.
// A hook before every change lets a test fail or "crash" a request there.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/lio/ConfigFs.h"
#include "scsitarget/lio/LioBackend.h"

namespace liofix {

namespace fs = std::filesystem;
using ksso::scsitarget::ConfigFs;
using ksso::scsitarget::Failure;
using ksso::scsitarget::LioBackend;

// Thrown by a hook to stop a request dead, as a kill would: no Failure
// handler of the backend sees it.
struct Crash {};

class FakeConfigFs : public ConfigFs {
public:
    explicit FakeConfigFs(const std::string& root) : ConfigFs(root) { Load(); }

    // What loading target_core_mod leaves: target/core.
    void Load() { fs::create_directories(full("target/core")); }
    // What a module reload leaves: nothing of ours.
    void LoseEverything() {
        fs::remove_all(full("target"));
        defaults_.clear();
        Load();
    }

    // Called before each change with the operation ("write", "mkdir",
    // "rmdir", "link", "unlink") and the path.
    std::function<void(const std::string&, const std::string&)> hook;

    void write(const std::string& path, const std::string& value) override {
        before("write", path);
        ConfigFs::write(path, value);
        ::truncate(full(path).c_str(), static_cast<off_t>(value.size()));
    }
    void writeSecret(const std::string& path, const std::string& value) override {
        before("write", path);
        ConfigFs::writeSecret(path, value);
        ::truncate(full(path).c_str(), static_cast<off_t>(value.size()));
    }
    void makeDir(const std::string& path) override {
        before("mkdir", path);
        const bool existed = isDir(path);
        ConfigFs::makeDir(path);
        if (!existed)
            populate(path);
    }
    void removeDir(const std::string& path) override {
        before("rmdir", path);
        auto d = defaults_.find(path);
        if (d != defaults_.end()) {
            for (auto it = d->second.rbegin(); it != d->second.rend(); ++it) {
                std::error_code ignored;
                if (fs::is_directory(full(*it)))
                    ::rmdir(full(*it).c_str());  // refused while it holds entries: kept
                else
                    fs::remove(full(*it), ignored);
            }
        }
        ConfigFs::removeDir(path);
        if (!isDir(path))
            defaults_.erase(path);
    }
    void link(const std::string& to, const std::string& path) override {
        before("link", path);
        ConfigFs::link(to, path);
    }
    void unlink(const std::string& path) override {
        before("unlink", path);
        ConfigFs::unlink(path);
    }

    // Every entry under the root, links with where they point.
    std::set<std::string> Tree() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root())) {
            std::string rel = fs::relative(e.path(), root()).string();
            if (e.is_symlink())
                rel += " -> " + linkTarget(rel);
            out.insert(rel);
        }
        return out;
    }
    std::string Read(const std::string& path) const { return read(path); }

private:
    void before(const std::string& op, const std::string& path) {
        if (hook)
            hook(op, path);
    }
    static std::vector<std::string> Parts(const std::string& path) {
        std::vector<std::string> parts;
        for (const auto& p : fs::path(path))
            parts.push_back(p.string());
        return parts;
    }
    void file(std::vector<std::string>& made, const std::string& path, const std::string& value) {
        std::ofstream(full(path)) << value;
        made.push_back(path);
    }
    void dir(std::vector<std::string>& made, const std::string& path) {
        fs::create_directory(full(path));
        made.push_back(path);
    }
    void populate(const std::string& path) {
        const std::vector<std::string> p = Parts(path);
        std::vector<std::string> made;
        const auto at = [&](size_t n, const char* a, const char* b) {
            return p.size() == n && p[0] == "target" && p[1] == a && (b == nullptr || p[3] == b);
        };
        if (at(4, "iscsi", nullptr) && p[3].rfind("tpgt_", 0) == 0) {
            for (const char* d : {"acls", "lun", "np", "attrib", "param", "auth"})
                dir(made, path + "/" + d);
            file(made, path + "/enable", "0");
            file(made, path + "/attrib/generate_node_acls", "0");
            file(made, path + "/attrib/cache_dynamic_acls", "0");
            file(made, path + "/attrib/demo_mode_write_protect", "1");
            file(made, path + "/attrib/authentication", "1");
        } else if (at(3, "iscsi", nullptr)) {
            dir(made, path + "/fabric_statistics");
        } else if (at(4, "core", nullptr)) {
            for (const char* d : {"wwn", "attrib", "alua"})
                dir(made, path + "/" + d);
            file(made, path + "/control", "");
            file(made, path + "/enable", "0");
            file(made, path + "/info", "");
            file(made, path + "/wwn/vpd_unit_serial", "");
        } else if (at(6, "iscsi", nullptr) && p[4] == "acls") {
            dir(made, path + "/attrib");
            dir(made, path + "/auth");
            file(made, path + "/info", "");
            // As kernels from 5.16 on: the ACL's own switch, inherited.
            file(made, path + "/attrib/authentication", "-1");
            for (const char* a : {"userid", "password", "userid_mutual", "password_mutual"})
                file(made, path + "/auth/" + a, "");
        } else if (at(7, "iscsi", nullptr) && p[4] == "acls") {
            file(made, path + "/write_protect", "0");
        } else if (at(6, "iscsi", nullptr) && p[4] == "lun") {
            dir(made, path + "/statistics");
            file(made, path + "/alua_tg_pt_gp", "");
        }
        if (!made.empty())
            defaults_[path] = made;
    }

    std::map<std::string, std::vector<std::string>> defaults_;
};

// A temporary world: a fake configfs, a state directory, backing files, and
// backends made on it (each a client of its own, as separate processes are).
class LioWorld {
public:
    LioWorld() {
        char tmpl[] = "/tmp/ksso-lio-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ + "/configfs");
        own_ = std::make_unique<FakeConfigFs>(dir_ + "/configfs");
        fs_ = own_.get();
    }
    ~LioWorld() {
        backends_.clear();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const std::string& dir() const { return dir_; }
    FakeConfigFs& configfs() { return *fs_; }

    ksso::scsitarget::Settings settings() const {
        ksso::scsitarget::Settings s;
        s.backend = "lio";
        s.stateDir = dir_ + "/state";
        s.configfsRoot = dir_ + "/configfs";
        s.devSnapDir = dir_;
        s.log.file = dir_ + "/lio.log";
        return s;
    }

    // A new client on the same configfs and records. The first owns the fake.
    LioBackend& client() {
        std::unique_ptr<ConfigFs> fs;
        if (own_)
            fs = std::move(own_);
        else
            fs = std::make_unique<Borrowed>(*fs_);
        backends_.push_back(std::make_unique<LioBackend>(
            settings(), nullptr, std::move(fs), [this] { ++prepared; }, [this] { return chap(); }));
        return *backends_.back();
    }
    // Ends a client as a killed process ends: its token with it.
    void kill(LioBackend& b) {
        for (auto it = backends_.begin(); it != backends_.end(); ++it)
            if (it->get() == &b && it != backends_.begin()) {
                backends_.erase(it);
                return;
            }
        ADD_FAILURE() << "only a client after the first can be killed";
    }

    std::string backing(const std::string& name, size_t bytes = 1 << 20) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path).close();
        fs::resize_file(path, bytes);
        return path;
    }
    std::string log() const {
        std::ifstream in(dir_ + "/lio.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // chap.ini as the backends read it at their next request; none by default.
    void setChap(const std::string& text) {
        const std::string path = dir_ + "/chap.ini";
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0600);
        chapFile_ = path;
    }
    ksso::config::ChapSecrets chap() const {
        if (chapFile_.empty())
            return ksso::config::ChapSecrets();
        return ksso::config::ChapSecrets::Load(chapFile_, [] { return ksso::config::IniFile(); });
    }

    int prepared = 0;

private:
    // Later clients act on the first one's fake.
    class Borrowed : public ConfigFs {
    public:
        explicit Borrowed(FakeConfigFs& f) : ConfigFs(f.root()), f_(f) {}
        void write(const std::string& p, const std::string& v) override { f_.write(p, v); }
        void writeSecret(const std::string& p, const std::string& v) override {
            f_.writeSecret(p, v);
        }
        void makeDir(const std::string& p) override { f_.makeDir(p); }
        void removeDir(const std::string& p) override { f_.removeDir(p); }
        void link(const std::string& to, const std::string& p) override { f_.link(to, p); }
        void unlink(const std::string& p) override { f_.unlink(p); }

    private:
        FakeConfigFs& f_;
    };

    std::string dir_;
    std::string chapFile_;
    std::unique_ptr<FakeConfigFs> own_;  // until the first client takes it
    FakeConfigFs* fs_;
    std::vector<std::unique_ptr<LioBackend>> backends_;
};

inline std::string Props(const std::string& target, const std::string& path) {
    return " -h storage -ti " + target + " -path " + path;
}

// A target with one LUN backed by `path`; answers the LUN number.
inline int ExportLun(LioBackend& b, const std::string& target, const std::string& path,
                     std::string* serial = nullptr) {
    std::string s;
    int lun = 0;
    b.createLun(target, KsScsiServer::BStorHwSnap, Props(target, path), s, lun);
    if (serial != nullptr)
        *serial = s;
    return lun;
}

inline std::string Tpg(const std::string& target) {
    return "target/iscsi/" + target + "/tpgt_1";
}
inline std::string Mapped(const std::string& target, const std::string& initiator, int lun) {
    return Tpg(target) + "/acls/" + initiator + "/lun_" + std::to_string(lun);
}

}  // namespace liofix
