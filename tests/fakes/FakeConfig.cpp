// The fake configuration libraries, the sleep and the logger class.
#include "FakeConfig.h"

#include "Journal.h"
#include "KSClient.h"
#include "KSDebugLogger.h"
#include "KSPlatformInfo.h"
#include "KsSleep.h"

namespace fakes {

// Answers configuration, sleep and logger calls from values that a test sets beforehand, and notes
// calls for it to check afterwards. Config, Sleeps, SleepHook and Logger each hand out a reference
// to one object that is made on first use and lasts for the process, so what one test leaves there
// is seen by the next unless it is cleared. The client, subclient and platform fakes take their
// answers from Config() and pass call texts through Note to Config().calls and the journal.
FakeConfig& Config() {
    static FakeConfig config;
    return config;
}

std::vector<unsigned int>& Sleeps() {
    static std::vector<unsigned int> sleeps;
    return sleeps;
}

std::function<void(unsigned int)>& SleepHook() {
    static std::function<void(unsigned int)> hook;
    return hook;
}

LoggerCounts& Logger() {
    static LoggerCounts counts;
    return counts;
}

}  // namespace fakes

using fakes::Config;

namespace {
// Keeps one call in two places: "KSClient(7)" goes into Config().calls as it is and into the
// journal as "cfg.KSClient(7)", next to records such as "sleep(100)".
void Note(const std::string& call) {
    Config().calls.push_back(call);
    fakes::Record("cfg." + call);
}
}  // namespace

void KsSleepMilliseconds(unsigned int milliseconds) {
    // The hook is copied while the guard is held and called after the guard is gone, so fakes
    // called from the hook take a guard of their own, and a hook that replaces SleepHook() does
    // not destroy the function being run. An empty hook is skipped, since calling it would throw.
    std::function<void(unsigned int)> hook;
    {
        fakes::CallGuard guard;
        fakes::Sleeps().push_back(milliseconds);
        fakes::Record("sleep(" + std::to_string(milliseconds) + ")");
        hook = fakes::SleepHook();
    }
    if (hook)
        hook(milliseconds);
}

struct KSDebugLogger::Impl {
    bool hasLogFile = false;
};
KSDebugLogger::KSDebugLogger(const char* logFile) : impl_(new Impl) {
    fakes::CallGuard guard;
    impl_->hasLogFile = logFile != nullptr;
    ++fakes::Logger().constructed;
}
KSDebugLogger::~KSDebugLogger() {
    fakes::CallGuard guard;
    ++fakes::Logger().destroyed;
}
bool KSDebugLogger::hasLogFile() const {
    fakes::CallGuard guard;
    return impl_->hasLogFile;
}

struct KSPlatformInfo::Impl {};
KSPlatformInfo::KSPlatformInfo() : impl_(new Impl) {
    fakes::CallGuard guard;
    ++Config().platformInfosCreated;
    Note("KSPlatformInfo");
}
KSPlatformInfo::~KSPlatformInfo() {
    fakes::CallGuard guard;
    ++Config().platformInfosDestroyed;
    Note("~KSPlatformInfo");
}
std::string KSPlatformInfo::getPhysicalMachine() {
    fakes::CallGuard guard;
    Note("getPhysicalMachine");
    return Config().physicalMachine;
}
// A null physicalMachine is noted as an empty argument. hostName is written when the configured
// answer is 0 and otherwise keeps the caller's value.
int KSPlatformInfo::getClientHostNameMangled(const char* physicalMachine, std::string& hostName) {
    fakes::CallGuard guard;
    Note(std::string("getClientHostNameMangled(") + (physicalMachine ? physicalMachine : "") + ")");
    if (Config().mangledAnswer == 0)
        hostName = Config().mangledHostName;
    return Config().mangledAnswer;
}
// Returns 1 when the setting is found and 0 when it is not, whereas the client fakes below fill
// their outputs on the answer 0. A missing setting leaves value alone.
int KSPlatformInfo::getString(const char* section, const char* name, std::string& value) {
    fakes::CallGuard guard;
    Note(std::string("getString(") + section + "," + name + ")");
    auto it = Config().strings.find({section, name});
    if (it == Config().strings.end())
        return 0;
    value = it->second;
    return 1;
}
int KSPlatformInfo::getNumber(const char* section, const char* name, unsigned long long& value) {
    fakes::CallGuard guard;
    Note(std::string("getNumber(") + section + "," + name + ")");
    auto it = Config().numbers.find({section, name});
    if (it == Config().numbers.end())
        return 0;
    value = it->second;
    return 1;
}

struct ClientProperties::Impl {
    long long id;
};
// Takes no CallGuard and notes nothing: getClientProperties constructs this object while its own
// guard is held.
ClientProperties::ClientProperties(long long clientId) : impl_(new Impl{clientId}) {}
ClientProperties::~ClientProperties() = default;
int ClientProperties::getISCSIPort(int& port, void*) {
    fakes::CallGuard guard;
    Note("getISCSIPort(" + std::to_string(impl_->id) + ")");
    const fakes::FakeClient& c = Config().clients[impl_->id];
    if (c.portAnswer == 0)
        port = c.port;
    return c.portAnswer;
}
int ClientProperties::getDevsnapInitiatorIQN(std::string& iqn, void*) {
    fakes::CallGuard guard;
    Note("getDevsnapInitiatorIQN(" + std::to_string(impl_->id) + ")");
    const fakes::FakeClient& c = Config().clients[impl_->id];
    if (c.devsnapAnswer == 0)
        iqn = c.devsnapIQN;
    return c.devsnapAnswer;
}

KSClient::KSClient(long long clientId) : id_(clientId) {
    fakes::CallGuard guard;
    Note("KSClient(" + std::to_string(id_) + ")");
}
KSClient::~KSClient() {
    fakes::CallGuard guard;
    Note("~KSClient(" + std::to_string(id_) + ")");
}
int KSClient::getNetworkHostname(std::string& hostName, void*) {
    fakes::CallGuard guard;
    Note("getNetworkHostname(" + std::to_string(id_) + ")");
    auto it = Config().clients.find(id_);
    if (it == Config().clients.end())
        return 1;
    if (it->second.hostnameAnswer == 0)
        hostName = it->second.hostname;
    return it->second.hostnameAnswer;
}
// Returns null both for an unknown client and for one with hasProperties false; the call is noted
// either way.
std::shared_ptr<ClientProperties> KSClient::getClientProperties(void*) {
    fakes::CallGuard guard;
    Note("getClientProperties(" + std::to_string(id_) + ")");
    auto it = Config().clients.find(id_);
    if (it == Config().clients.end() || !it->second.hasProperties)
        return nullptr;
    return std::make_shared<ClientProperties>(id_);
}

Subclient::Subclient(unsigned long subclientId) : id_(subclientId) {
    fakes::CallGuard guard;
    Note("Subclient(" + std::to_string(id_) + ")");
}
Subclient::~Subclient() = default;
// An unknown subclient answers 1. isDevSnap is written on the answer 0 alone, so callers must look
// at the answer first.
int Subclient::isDevSnapSubclient(bool& isDevSnap, void*) {
    fakes::CallGuard guard;
    Note("isDevSnapSubclient(" + std::to_string(id_) + ")");
    auto it = Config().subclients.find(id_);
    if (it == Config().subclients.end())
        return 1;
    if (it->second.answer == 0)
        isDevSnap = it->second.devSnap;
    return it->second.answer;
}
