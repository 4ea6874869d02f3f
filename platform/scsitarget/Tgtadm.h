// Drives tgtd through tgtadm: one argument vector per request, never a shell,
// each run bounded in time. A refusal carries tgt's own words.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "scsitarget/Failure.h"
#include "scsitarget/ShowOutput.h"

namespace ksso {
namespace scsitarget {

class TgtadmError : public Failure {
public:
    enum Kind { NotAnswering, Refused, TimedOut, CannotRun, Unexpected };
    TgtadmError(Kind kind, int code, const std::string& text, std::string words)
        : Failure(code, text), kind_(kind), words_(std::move(words)) {}
    Kind kind() const { return kind_; }
    const std::string& words() const { return words_; }  // tgt's reason, when it refused
    bool says(const std::string& phrase) const { return words_.find(phrase) != std::string::npos; }

private:
    Kind kind_;
    std::string words_;
};

class Tgtadm {
public:
    Tgtadm(std::string program, int controlPort, std::chrono::milliseconds timeout);

    std::vector<ShownTarget> showTargets();
    void newTarget(int tid, const std::string& name);
    void setOffline(int tid);
    void deleteTarget(int tid);  // --force: drops idle sessions too
    void newLun(int tid, int lun, const std::string& path);
    void setLunSerial(int tid, int lun, const std::string& serial);
    void deleteLun(int tid, int lun);
    void bind(int tid, const std::string& initiator);
    void unbind(int tid, const std::string& initiator);
    void dropConnection(int tid, long long session, int connection);

    const std::string& program() const { return program_; }

private:
    // Runs tgtadm with the control port and --lld iscsi before args; throws
    // TgtadmError unless it exits 0. Answers its standard output.
    std::string run(const std::vector<std::string>& args);

    std::string program_;
    int controlPort_;
    std::chrono::milliseconds timeout_;
};

}  // namespace scsitarget
}  // namespace ksso
