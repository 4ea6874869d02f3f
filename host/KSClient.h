// The client configuration library: client records and their properties.
#pragma once

#include <memory>
#include <string>

class ClientProperties {
public:
    ClientProperties(long long clientId);
    ~ClientProperties();
    ClientProperties(const ClientProperties&) = delete;
    ClientProperties& operator=(const ClientProperties&) = delete;

    // 0 when the port was written.
    int getISCSIPort(int& port, void* context);
    // 0 when the value exists (it may still be empty).
    int getDevsnapInitiatorIQN(std::string& iqn, void* context);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class KSClient {
public:
    explicit KSClient(long long clientId);
    ~KSClient();
    KSClient(const KSClient&) = delete;
    KSClient& operator=(const KSClient&) = delete;

    // 0 when the host name was written.
    int getNetworkHostname(std::string& hostName, void* context);
    // The client's properties, or null when the client has none.
    std::shared_ptr<ClientProperties> getClientProperties(void* context);

private:
    long long id_;
};

class Subclient {
public:
    explicit Subclient(unsigned long subclientId);
    ~Subclient();
    Subclient(const Subclient&) = delete;
    Subclient& operator=(const Subclient&) = delete;

    // 0 on success; isDevSnap is written only then.
    int isDevSnapSubclient(bool& isDevSnap, void* context);

private:
    unsigned long id_;
};
