// The iSCSI initiator library.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class KsISCSI {
public:
    // The first four entries are the vtable order the plug-in relies on.
    virtual bool AddTargetPortal(const std::string& portal) = 0;
    virtual bool LoginTarget(const std::string& portal, const std::string& targetIqn) = 0;
    virtual bool LogoffTarget(const std::string& hostName, const std::string& targetIqn) = 0;
    // *len is the buffer size on entry; the path length (without NUL) on success.
    virtual bool GetPhysicalDevice(const std::string& targetIqn, char* buf, size_t* len) = 0;
    virtual ~KsISCSI() = default;
    // Added after the entries above, which keep their slots: the LUN that the
    // snapshot's record names for targetIqn (its number and unit serial).
    // GetPhysicalDevice then hands only a disk proven to be that LUN.
    virtual void ExpectLun(const std::string& targetIqn, int lunNumber,
                           const std::string& lunSerial) = 0;
};

class KsISCSILinuxRedhat : public KsISCSI {
public:
    KsISCSILinuxRedhat();
    ~KsISCSILinuxRedhat() override;
    KsISCSILinuxRedhat(const KsISCSILinuxRedhat&) = delete;
    KsISCSILinuxRedhat& operator=(const KsISCSILinuxRedhat&) = delete;

    bool AddTargetPortal(const std::string& portal) override;
    bool LoginTarget(const std::string& portal, const std::string& targetIqn) override;
    bool LogoffTarget(const std::string& hostName, const std::string& targetIqn) override;
    bool GetPhysicalDevice(const std::string& targetIqn, char* buf, size_t* len) override;
    void ExpectLun(const std::string& targetIqn, int lunNumber,
                   const std::string& lunSerial) override;

    bool DeleteiSCSIIQNFromiSCSIAdmDb(std::string hostName, std::string targetIqn);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A new initiator object owned by the caller (delete it), or null when the
// initiator cannot be driven on this machine.
KsISCSI* GetInstance();
