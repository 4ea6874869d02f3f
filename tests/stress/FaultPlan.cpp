/*
 * Counts fallible calls by label and occurrence and fails the ones named in advance. A caller
 * resets the plan, names sites with fail() and then calls arm(); after that the FaultyHost and
 * FaultyOSUtil overrides and the service hook all ask the one shared plan through hit(), which
 * also records the question. Initiator failures are scripted by arm() from the targets present at
 * that moment, so those must be named first. Initiator calls never pass through hit(), so they are
 * read back from the fakes and are missing from seen().
 */
#include "FaultPlan.h"

#include <cstdio>

#include "FakeInitiator.h"
#include "FakeService.h"
#include "Journal.h"

namespace stress {

FaultPlan& Plan() {
    static FaultPlan plan;
    return plan;
}

// Clears the plan alone: the service hook and the initiator answers that arm() put into the fakes
// are not undone here.
void FaultPlan::reset() {
    counts_.clear();
    seen_.clear();
    targets_.clear();
}

void FaultPlan::fail(const CallSite& site) {
    targets_.insert(site);
}

bool FaultPlan::hit(const std::string& label) {
    // Occurrences start at 0, so the second hit of "svc.CreateLun" makes the site
    // {"svc.CreateLun", 1}, and only a target with that exact pair fails it.
    CallSite site{label, counts_[label]++};
    seen_.push_back(site);
    return targets_.count(site) != 0;
}

void FaultPlan::arm() {
    // The hook keeps a pointer to this plan, which must therefore outlive it. It looks targets up
    // on each call, so a service site added after arm() still counts.
    fakes::Service().hook = [this](const fakes::ServiceCall& c) {
        return hit("svc." + c.op) ? CLmError(-5, "injected") : CLmError::Success();
    };
    const std::string prefix = "ini.";
    for (const CallSite& t : targets_) {
        if (t.label.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string op = t.label.substr(prefix.size());
        if (op == "GetInstance") {
            // The occurrence is ignored here: a target on any GetInstance call makes the initiator
            // unavailable altogether.
            fakes::Initiator().available = false;
            continue;
        }
        auto& answers = fakes::Initiator().answers[op];
        // Pads with true up to the chosen call: occurrence 2 on an empty list gives true, true,
        // false. A longer list is left at its length, so several targets of one operation can be
        // combined.
        if (answers.size() <= static_cast<size_t>(t.occurrence))
            answers.resize(static_cast<size_t>(t.occurrence) + 1, true);
        answers[static_cast<size_t>(t.occurrence)] = false;
    }
}

std::vector<CallSite> InitiatorCallSites() {
    std::map<std::string, int> counts;
    std::vector<CallSite> sites;
    auto add = [&](const std::string& label) { sites.push_back({label, counts[label]++}); };
    // Journal entries are added before the call records, so the result is grouped by source and
    // does not give the order in time between the two.
    for (const std::string& entry : fakes::Journal()) {
        if (entry == "ini.GetInstance")
            add(entry);
    }
    for (const fakes::InitiatorCall& c : fakes::Initiator().calls)
        add("ini." + c.op);
    return sites;
}

int FaultyHost::getSnapUUID(char* buf, short* len) {
    // A failed read returns before the base class runs, so buf and len stay as the caller passed
    // them.
    if (failing("getSnapUUID"))
        return 1;
    return FakeSnapInfo::getSnapUUID(buf, len);
}

int FaultyHost::setSnapStatus(int code) {
    const bool fail = failing("setSnapStatus");
    FakeSnapInfo::setSnapStatus(code);
    return fail ? -1 : 0;
}

int FaultyHost::getMappedSnapDevice(char* buf, short* len) {
    if (failing("getMappedSnapDevice"))
        return 1;
    return FakeSnapInfo::getMappedSnapDevice(buf, len);
}

int FaultyHost::setMappedSnapDevice(const char* path) {
    const bool fail = failing("setMappedSnapDevice");
    FakeSnapInfo::setMappedSnapDevice(path);
    return fail ? -1 : 0;
}

int FaultyHost::getMetadata(int key, char* buf, short* len) {
    // The key is part of the label, so each key has a count of its own: reading 114, 115, 114
    // gives occurrences 0, 0, 1.
    if (failing("getMetadata(" + std::to_string(key) + ")"))
        return 1;
    return FakeSnapInfo::getMetadata(key, buf, len);
}

int FaultyHost::logText(int level, const char* text) {
    const bool fail = failing("logText");
    FakeSnapInfo::logText(level, text);
    return fail ? -1 : 0;
}

int FaultyHost::logMessage(int level, const char* function, const char* format, ...) {
    const bool fail = failing("logMessage");
    // A va_list cannot be handed on to a variadic base method, so the text is formatted here and
    // passed through "%s", which keeps percent signs in it from being read as a format again. Text
    // over 4095 characters is cut.
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    FakeSnapInfo::logMessage(level, function, "%s", text);
    return fail ? -1 : 0;
}

int FaultyHost::setMetadata(int key, const char* value) {
    // Unlike in getMetadata, the label leaves out the key, so writes to all keys share one count.
    const bool fail = failing("setMetadata");
    FakeSnapInfo::setMetadata(key, value);
    return fail ? -1 : 0;
}

int FaultyHost::getValue(int id, int* value) {
    if (failing("getValue(" + std::to_string(id) + ")"))
        return 1;
    return FakeSnapInfo::getValue(id, value);
}

bool FaultyHost::getSnapDeviceDetails(std::string& details) {
    if (failing("getSnapDeviceDetails"))
        return false;
    return FakeSnapInfo::getSnapDeviceDetails(details);
}

int FaultyHost::getClientInitiatorIQN(char* buf, int* len) {
    if (failing("getClientInitiatorIQN"))
        return 1;
    return FakeSnapInfo::getClientInitiatorIQN(buf, len);
}

int FaultyHost::getValue64(int id, long long* value) {
    if (failing("getValue64(" + std::to_string(id) + ")"))
        return 1;
    return FakeSnapInfo::getValue64(id, value);
}

int FaultyOSUtil::refreshISCSIInitiator(int reserved, const char** initiators,
                                        const char** devices) {
    // The label carries no object name, so all FaultyOSUtil objects share one count per method.
    const bool fail = Plan().hit("os.refreshISCSIInitiator");
    FakeOSUtil::refreshISCSIInitiator(reserved, initiators, devices);
    return fail ? -1 : 0;
}

bool FaultyOSUtil::getLocalInitiatorIQN(int reserved, char* buf, short* len) {
    if (Plan().hit("os.getLocalInitiatorIQN"))
        return false;
    return FakeOSUtil::getLocalInitiatorIQN(reserved, buf, len);
}

}  // namespace stress
