// One world per target service driver, for the behaviour suite both drivers
// must pass (engine_behaviour_test.cpp): clients made through the
// ServiceBackend seam, what an initiator could reach there, a request stopped
// dead before its Nth change, the service losing everything, and objects an
// administrator makes by hand. The tgt world runs a private tgtd on loopback
// (reach from tgtadm's show, confirmed by libiscsi logins); the kernel
// target's world runs on the configfs-shaped fake tree.
//
// Everything the suite knows of the platform comes in through this header.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lio_support.h"
#include "scsitarget/ServiceBackend.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Settings.h"
#include "tgtd_fixture.h"

namespace engine {

namespace fs = std::filesystem;
using ksso::scsitarget::Failure;
using ksso::scsitarget::ServiceBackend;

// "initiator -> backing path": an initiator could reach that data.
using Reach = std::set<std::string>;

inline std::string Reaches(const std::string& initiator, const std::string& path) {
    return initiator + " -> " + path;
}

// How a request stopped.
enum class Outcome { Crashed, Answered, Refused };

inline const char* Name(Outcome o) {
    return o == Outcome::Crashed ? "crashed" : o == Outcome::Answered ? "answered" : "refused";
}

using Request = std::function<void(ServiceBackend&)>;

// A service start as the mapper makes it: a refusal (one that reports what
// is not ours, say) leaves the connection usable, and the call goes on.
inline std::string Start(ServiceBackend& b) {
    try {
        return b.startService();
    } catch (const Failure& f) {
        return f.what();
    }
}

class World {
public:
    virtual ~World() = default;

    // Empty when the world could be made.
    virtual std::string problem() const { return std::string(); }

    // A client as a new process of the host makes it; its service is
    // started, as every call starts it.
    virtual ServiceBackend& client() = 0;
    // The client's call ends (finish) and its process exits.
    virtual void end(ServiceBackend& b) = 0;
    // The client's connection ends without its call's end (no finish): an
    // error path that never answers, or a process that goes.
    virtual void drop(ServiceBackend& b) = 0;

    // A backing file of this world.
    virtual std::string backing(const std::string& name) = 0;
    // The LUN property string of a hardware snapshot backed by `path`.
    virtual std::string props(const std::string& target, const std::string& path) const = 0;

    // Everything any initiator could reach on the service now.
    virtual Reach reach() = 0;
    // Empty when logins of these initiators agree with reach(); else how
    // not. A world without a real service has nothing to log in to.
    virtual std::string loginsDisagree(const std::set<std::string>& initiators) = 0;
    virtual bool targetExists(const std::string& name) = 0;
    // The backing paths of the data LUNs the target serves.
    virtual std::set<std::string> served(const std::string& target) = 0;

    // A new client's service start and `request`, stopped dead (as a kill
    // -9 stops it) before its `n`th change of the service, counted from 1,
    // or at kAtEnd once the request returned, before its call ends (finish).
    // Answered: the request ended before it got there; Refused: it threw.
    // `why`: the change it stopped before, or why it was refused.
    // `after`: stopped right after that change instead, where the world can
    // (stopsAfterAChange).
    static constexpr int kAtEnd = 0;
    virtual Outcome crashAt(int n, const Request& request, std::string* why = nullptr,
                            bool after = false) = 0;
    // Whether crashAt can stop a request right after a change, before the
    // driver's next step: tgt's stand-in tgtadm can; the fake tree's hook
    // comes only before a change.
    virtual bool stopsAfterAChange() const = 0;
    // The service forgets everything (tgtd restarted, the modules reloaded).
    virtual void loseEverything() = 0;
    // The platform log of every client so far.
    virtual std::string log() const = 0;

    // By hand, as an administrator: a target of their own with one LUN
    // backed by `path`, granted to `initiator`.
    virtual void foreignTarget(const std::string& name, const std::string& path,
                               const std::string& initiator) = 0;
    // A LUN (number 2) backed by `path` added into our target, and
    // `initiator` given access to it as narrowly as the service allows.
    virtual void handLun(const std::string& target, const std::string& path,
                         const std::string& initiator) = 0;
    // `initiator` given our LUN `lun` of the target.
    virtual void handGrant(const std::string& target, int lun, const std::string& initiator) = 0;

    // chap.ini, read by the clients' next requests.
    virtual void setChap(const std::string& text) = 0;
    // The CHAP user the service demands of `initiator` on the target;
    // empty when none. `secret`: whether that user's secret is the one given.
    virtual std::string account(const std::string& target, const std::string& initiator,
                                const std::string& secret, bool* secretHolds) = 0;

    // Where the drivers legitimately differ. tgt admits an initiator to a
    // whole target: LUNs granted to different initiators cannot share one,
    // and access bound by hand reaches every LUN of it. The kernel target
    // masks per LUN.
    virtual bool masksPerLun() const = 0;
};

// ---- tgt, a private tgtd on loopback ----

class TgtWorld : public World {
public:
    TgtWorld() {
        char tmpl[] = "/tmp/ksso-engine-tgt-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // chap.ini and clients.ini are read from here.
        const char* old = std::getenv("KSSO_CONFIG_DIR");
        oldConfigDir_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("KSSO_CONFIG_DIR", dir_.c_str(), 1);
        // The stand-in tgtadm that kills its client is orphaned by that
        // kill; this process takes it over to reap it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        started_ = tgtd_.start(dir_ + "/tgtd.log", why_);
    }
    ~TgtWorld() override {
        clients_.clear();
        tgtd_.stop();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (oldConfigDir_)
            ::setenv("KSSO_CONFIG_DIR", oldConfigDir_->c_str(), 1);
        else
            ::unsetenv("KSSO_CONFIG_DIR");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string problem() const override { return started_ ? std::string() : why_; }

    ServiceBackend& client() override {
        clients_.push_back(ksso::scsitarget::MakeBackend(settings(), nullptr));
        Start(*clients_.back());
        return *clients_.back();
    }
    void end(ServiceBackend& b) override {
        b.finish();
        drop(b);
    }
    void drop(ServiceBackend& b) override {
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (it->get() == &b) {
                clients_.erase(it);
                return;
            }
    }

    std::string backing(const std::string& name) override {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path).close();
        fs::resize_file(path, 1 << 20);
        return path;
    }
    std::string props(const std::string& target, const std::string& path) const override {
        return tgtfix::HwProps(target, path);
    }

    Reach reach() override {
        Reach out;
        for (const Shown& t : show())
            for (const std::string& initiator : t.acl)
                for (const auto& lun : t.luns)
                    out.insert(Reaches(initiator, lun.second));
        return out;
    }
    std::string loginsDisagree(const std::set<std::string>& initiators) override {
        const Reach expected = reach();
        std::string out;
        for (const Shown& t : show())
            for (const std::string& initiator : initiators)
                for (const auto& lun : t.luns) {
                    const bool may = expected.count(Reaches(initiator, lun.second)) != 0;
                    const bool reads = tgtfix::RunTool({"iscsi-inq", "-i", initiator,
                                                        tgtd_.portal() + "/" + t.name + "/" +
                                                            std::to_string(lun.first)})
                                           .ok();
                    if (may != reads)
                        out += initiator + (reads ? " reads " : " cannot read ") + t.name + "/" +
                               std::to_string(lun.first) + "\n";
                }
        return out;
    }
    bool targetExists(const std::string& name) override { return !tidOf(name).empty(); }
    std::set<std::string> served(const std::string& target) override {
        std::set<std::string> out;
        for (const Shown& t : show())
            if (t.name == target)
                for (const auto& lun : t.luns)
                    out.insert(lun.second);
        return out;
    }

    Outcome crashAt(int n, const Request& request, std::string* why, bool after) override {
        writeKillingTgtadm(n, after);
        ksso::scsitarget::Settings s = settings();
        s.tgtadm = dir_ + "/tgtadm-killing";
        s.tgtTransport = "tgtadm";  // every change then goes through it
        const std::string whyFile = dir_ + "/refused";
        ::unlink(whyFile.c_str());
        const pid_t pid = ::fork();
        if (pid == 0) {
            int code = 0;
            try {
                auto b = ksso::scsitarget::MakeBackend(s, nullptr);
                Start(*b);
                request(*b);
                if (n == kAtEnd)
                    ::raise(SIGKILL);
                b->finish();
            } catch (const std::exception& e) {
                std::ofstream(whyFile) << e.what();
                code = 3;
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream killer(dir_ + "/tgtadm-killer");
        pid_t k = 0;
        if (killer >> k && k > 0)
            ::waitpid(k, nullptr, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
            if (why != nullptr)
                *why = n == kAtEnd ? "its end"
                                   : tgtchap::Slurp(dir_ + "/tgtadm-killed") + "(after " +
                                         tgtchap::Slurp(dir_ + "/tgtadm-changes.log") + ")";
            return Outcome::Crashed;
        }
        if (why != nullptr)
            *why = tgtchap::Slurp(whyFile);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::Answered : Outcome::Refused;
    }
    std::string log() const override { return tgtchap::Slurp(dir_ + "/ksso.log"); }
    void loseEverything() override {
        tgtd_.stop();
        std::string why;
        ASSERT_TRUE(tgtd_.startOn(tgtd_.port(), tgtd_.control(), dir_ + "/tgtd.log", why)) << why;
    }

    void foreignTarget(const std::string& name, const std::string& path,
                       const std::string& initiator) override {
        const std::string tid = "77";
        byHand({"--op", "new", "--mode", "target", "--tid", tid, "-T", name});
        byHand({"--op", "new", "--mode", "logicalunit", "--tid", tid, "--lun", "1", "-b", path});
        byHand({"--op", "bind", "--mode", "target", "--tid", tid, "-Q", initiator});
    }
    void handLun(const std::string& target, const std::string& path,
                 const std::string& initiator) override {
        const std::string tid = tidOf(target);
        ASSERT_FALSE(tid.empty()) << target;
        byHand({"--op", "new", "--mode", "logicalunit", "--tid", tid, "--lun", "2", "-b", path});
        byHand({"--op", "bind", "--mode", "target", "--tid", tid, "-Q", initiator});
    }
    void handGrant(const std::string& target, int, const std::string& initiator) override {
        const std::string tid = tidOf(target);
        ASSERT_FALSE(tid.empty()) << target;
        byHand({"--op", "bind", "--mode", "target", "--tid", tid, "-Q", initiator});
    }

    void setChap(const std::string& text) override {
        const std::string path = dir_ + "/chap.ini";
        ::unlink(path.c_str());
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0600);
    }
    std::string account(const std::string& target, const std::string& initiator,
                        const std::string& secret, bool* secretHolds) override {
        for (const Shown& t : show()) {
            if (t.name != target || t.acl.count(initiator) == 0)
                continue;
            std::string users;
            for (const std::string& a : t.accounts)
                users += (users.empty() ? "" : ",") + a;
            if (secretHolds != nullptr && !users.empty()) {
                // Whether libiscsi gets in with that account and secret.
                ksso::os::RunOptions options;
                options.timeout = std::chrono::milliseconds(10000);
                options.environment = {"LIBISCSI_CHAP_USERNAME=" + users,
                                       "LIBISCSI_CHAP_PASSWORD=" + secret};
                *secretHolds = ksso::os::RunProcess(
                                   {"iscsi-inq", "-i", initiator,
                                    tgtd_.portal() + "/" + target + "/" +
                                        std::to_string(t.luns.empty() ? 1 : t.luns.begin()->first)},
                                   options)
                                   .ok();
            }
            return users;
        }
        return std::string();
    }

    bool masksPerLun() const override { return false; }
    bool stopsAfterAChange() const override { return true; }

private:
    ksso::scsitarget::Settings settings() const {
        ksso::scsitarget::Settings s;
        s.backend = "tgt";
        s.tgtadm = tgtfix::kTgtadm;
        s.controlPort = tgtd_.control();
        s.devSnapDir = dir_;
        s.stateDir = dir_ + "/state";
        s.tgtadmTimeout = std::chrono::milliseconds(10000);
        s.log.file = dir_ + "/ksso.log";
        return s;
    }

    // tgt's show, as far as reach needs it: the data LUNs by number with
    // their backing path, the initiator names of the ACL, the incoming accounts.
    struct Shown {
        std::string tid, name;
        std::map<int, std::string> luns;
        std::set<std::string> acl;
        std::vector<std::string> accounts;
    };
    std::vector<Shown> show() const {
        std::vector<Shown> out;
        std::istringstream in(tgtd_.show());
        std::string section;
        int lun = -1;
        for (std::string line; std::getline(in, line);) {
            const size_t indent = line.find_first_not_of(' ');
            if (indent == std::string::npos)
                continue;
            const std::string content = line.substr(indent);
            if (indent == 0 && content.rfind("Target ", 0) == 0) {
                const size_t colon = content.find(": ");
                out.emplace_back();
                out.back().tid = content.substr(7, colon - 7);
                out.back().name = content.substr(colon + 2);
                section.clear();
            } else if (out.empty()) {
                continue;
            } else if (indent == 4) {
                section = content;
            } else if (section == "LUN information:" && content.rfind("LUN: ", 0) == 0) {
                lun = std::stoi(content.substr(5));
            } else if (section == "LUN information:" &&
                       content.rfind("Backing store path: ", 0) == 0) {
                const std::string path = content.substr(20);
                if (path != "None")
                    out.back().luns[lun] = path;
            } else if (section == "Account information:" && indent == 8 &&
                       content.find(" (outgoing)") == std::string::npos &&
                       content.rfind("ksso-hold-", 0) != 0) {
                // (a placeholder, whose secret nobody knows, admits nobody)
                out.back().accounts.push_back(content);
            } else if (section == "ACL information:" && indent == 8 &&
                       content.rfind("iqn.", 0) == 0) {
                out.back().acl.insert(content);
            }
        }
        return out;
    }
    std::string tidOf(const std::string& name) const {
        for (const Shown& t : show())
            if (t.name == name)
                return t.tid;
        return std::string();
    }
    void byHand(const std::vector<std::string>& args) {
        ASSERT_TRUE(tgtd_.tgtadm(args)) << testing::PrintToString(args);
    }

    // A tgtadm that passes looks through and, at the nth change, kills the
    // process that ran it before tgt sees that change (or right after).
    void writeKillingTgtadm(int n, bool after) {
        const std::string count = dir_ + "/tgtadm-changes";
        const std::string killer = dir_ + "/tgtadm-killer";
        std::ofstream(count) << "0\n";
        std::ofstream(dir_ + "/tgtadm-changes.log").close();
        ::unlink(killer.c_str());
        const std::string real = tgtfix::kTgtadm;
        const std::string path = dir_ + "/tgtadm-killing";
        {
            std::ofstream f(path);
            f << "#!/bin/sh\n"
              << "case \" $* \" in *\" --op show \"*) exec " << real << " \"$@\";; esac\n"
              << "n=$(($(cat " << count << ") + 1))\necho $n > " << count << "\n"
              << "echo \"$*\" >> " << dir_ << "/tgtadm-changes.log\n"
              << "[ $n -eq " << n << " ] || exec " << real << " \"$@\"\n"
              << "echo $$ > " << killer << "\necho \"tgtadm $*\" > " << dir_ << "/tgtadm-killed\n"
              << (after ? real + " \"$@\"\n" : std::string()) << "kill -9 $PPID\nexit 1\n";
        }
        ::chmod(path.c_str(), 0755);
    }

    std::string dir_;
    std::optional<std::string> oldConfigDir_;
    tgtfix::Tgtd tgtd_;
    bool started_ = false;
    std::string why_;
    std::vector<std::unique_ptr<ServiceBackend>> clients_;
};

// ---- the kernel target, on the fake configfs tree ----

class LioWorld : public World {
public:
    LioWorld() {
        // The first client owns the fake tree and makes no request.
        w_.client();
    }

    ServiceBackend& client() override {
        ServiceBackend& b = w_.client();
        Start(b);
        return b;
    }
    void end(ServiceBackend& b) override {
        b.finish();
        drop(b);
    }
    void drop(ServiceBackend& b) override { w_.kill(static_cast<liofix::LioBackend&>(b)); }

    std::string backing(const std::string& name) override { return w_.backing(name); }
    std::string props(const std::string& target, const std::string& path) const override {
        return tgtfix::HwProps(target, path);
    }

    Reach reach() override {
        Reach out;
        liofix::FakeConfigFs& c = w_.configfs();
        for (const std::string& target : c.subdirs("target/iscsi"))
            for (const std::string& tpg : c.subdirs("target/iscsi/" + target)) {
                if (tpg.rfind("tpgt_", 0) != 0)
                    continue;
                const std::string acls = "target/iscsi/" + target + "/" + tpg + "/acls";
                for (const std::string& initiator : c.subdirs(acls))
                    for (const std::string& mapped : c.subdirs(acls + "/" + initiator))
                        for (const std::string& link : links(acls + "/" + initiator + "/" + mapped))
                            for (const std::string& object : links(c.linkTarget(link)))
                                out.insert(Reaches(initiator, pathOf(c.linkTarget(object))));
            }
        return out;
    }
    std::string loginsDisagree(const std::set<std::string>&) override { return std::string(); }
    bool targetExists(const std::string& name) override {
        return w_.configfs().exists("target/iscsi/" + name);
    }
    std::set<std::string> served(const std::string& target) override {
        std::set<std::string> out;
        const std::string luns = liofix::Tpg(target) + "/lun";
        for (const std::string& lun : w_.configfs().subdirs(luns))
            for (const std::string& object : links(luns + "/" + lun))
                out.insert(pathOf(w_.configfs().linkTarget(object)));
        return out;
    }

    Outcome crashAt(int n, const Request& request, std::string* why, bool) override {
        liofix::LioBackend& b = w_.client();
        int changes = 0;
        w_.configfs().hook = [&](const std::string& op, const std::string& path) {
            if (++changes == n) {
                if (why != nullptr)
                    *why = op + " " + path;
                throw liofix::Crash{};
            }
        };
        Outcome o = Outcome::Answered;
        try {
            Start(b);
            request(b);
            if (n == kAtEnd)
                throw liofix::Crash{};
            b.finish();
        } catch (const liofix::Crash&) {
            o = Outcome::Crashed;

        } catch (const std::exception& e) {
            if (why != nullptr)
                *why = e.what();
            o = Outcome::Refused;
        }
        w_.configfs().hook = nullptr;
        w_.kill(b);
        return o;
    }
    void loseEverything() override { w_.configfs().LoseEverything(); }
    std::string log() const override { return w_.log(); }

    void foreignTarget(const std::string& name, const std::string& path,
                       const std::string& initiator) override {
        liofix::FakeConfigFs& c = w_.configfs();
        const std::string object = handObject("admin-" + std::to_string(++objects_), path);
        c.makeDir("target/iscsi/" + name);
        c.makeDir(liofix::Tpg(name));
        c.makeDir(liofix::Tpg(name) + "/lun/lun_1");
        c.link(object, liofix::Tpg(name) + "/lun/lun_1/admin");
        c.makeDir(liofix::Tpg(name) + "/acls/" + initiator);
        c.makeDir(liofix::Mapped(name, initiator, 1));
        c.link(liofix::Tpg(name) + "/lun/lun_1", liofix::Mapped(name, initiator, 1) + "/x");
    }
    void handLun(const std::string& target, const std::string& path,
                 const std::string& initiator) override {
        liofix::FakeConfigFs& c = w_.configfs();
        const std::string object = handObject("admin-" + std::to_string(++objects_), path);
        c.makeDir(liofix::Tpg(target) + "/lun/lun_2");
        c.link(object, liofix::Tpg(target) + "/lun/lun_2/admin");
        c.makeDir(liofix::Tpg(target) + "/acls/" + initiator);
        c.makeDir(liofix::Mapped(target, initiator, 2));
        c.link(liofix::Tpg(target) + "/lun/lun_2", liofix::Mapped(target, initiator, 2) + "/x");
    }
    void handGrant(const std::string& target, int lun, const std::string& initiator) override {
        liofix::FakeConfigFs& c = w_.configfs();
        c.makeDir(liofix::Tpg(target) + "/acls/" + initiator);
        c.makeDir(liofix::Mapped(target, initiator, lun));
        c.link(liofix::Tpg(target) + "/lun/lun_" + std::to_string(lun),
               liofix::Mapped(target, initiator, lun) + "/x");
    }

    void setChap(const std::string& text) override { w_.setChap(text); }
    std::string account(const std::string& target, const std::string& initiator,
                        const std::string& secret, bool* secretHolds) override {
        liofix::FakeConfigFs& c = w_.configfs();
        const std::string auth = liofix::Tpg(target) + "/acls/" + initiator + "/auth/";
        if (!c.exists(auth + "userid"))
            return std::string();
        const std::string user = c.Read(auth + "userid");
        if (user.empty() || user == "NULL")
            return std::string();
        if (secretHolds != nullptr)
            *secretHolds = c.Read(auth + "password") == secret;
        return user;
    }

    bool masksPerLun() const override { return true; }
    bool stopsAfterAChange() const override { return false; }

private:
    // The links in a configfs directory, by their path.
    std::vector<std::string> links(const std::string& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(w_.configfs().full(dir), ec))
            if (e.is_symlink())
                out.push_back(dir + "/" + e.path().filename().string());
        return out;
    }
    // The file a storage object serves, from its control settings.
    std::string pathOf(const std::string& object) {
        const std::string control = w_.configfs().Read(object + "/control");
        for (const char* key : {"fd_dev_name=", "udev_path="}) {
            const size_t at = control.find(key);
            if (at != std::string::npos) {
                const size_t from = at + std::string(key).size();
                return control.substr(from, control.find(',', from) - from);
            }
        }
        return object;
    }
    std::string handObject(const std::string& name, const std::string& path) {
        liofix::FakeConfigFs& c = w_.configfs();
        c.makeDir("target/core/fileio_0");
        const std::string object = "target/core/fileio_0/" + name;
        c.makeDir(object);
        c.write(object + "/control", "fd_dev_name=" + path + ",fd_dev_size=1048576");
        return object;
    }

    liofix::LioWorld w_;
    int objects_ = 0;
};

}  // namespace engine
