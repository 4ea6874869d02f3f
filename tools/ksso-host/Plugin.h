// Loads the plug-in as a host framework does and resolves its twelve exports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SnapInfo.h"

namespace ksso {
namespace harness {

using SnapsFn = int (*)(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);

struct PluginApi {
    void (*version)(short* major, short* minor, short* patch) = nullptr;
    int (*isSupported)(void* context, int kind, intptr_t arg1, intptr_t arg2, short arg3) = nullptr;
    SnapsFn prepareDevices = nullptr;
    SnapsFn unprepareDevices = nullptr;
    SnapsFn snapDevices = nullptr;
    SnapsFn isMapped = nullptr;
    SnapsFn mapSnaps = nullptr;
    SnapsFn unmapSnaps = nullptr;
    SnapsFn deleteSnaps = nullptr;
    SnapsFn revertSnaps = nullptr;
    SnapsFn reconcileSnaps = nullptr;
    void* logger = nullptr;  // o_logger: only its presence is checked
};

class Plugin {
public:
    // dlopen(RTLD_NOW | RTLD_LOCAL). Null on failure, with `error` naming the
    // file and what is wrong (every missing export by name).
    static std::unique_ptr<Plugin> Load(const std::string& path, std::string& error);
    ~Plugin();  // unloads the library
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const PluginApi& api() const { return api_; }
    const std::string& path() const { return path_; }

private:
    Plugin(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* handle_;
    std::string path_;
    PluginApi api_;
};

}  // namespace harness
}  // namespace ksso
