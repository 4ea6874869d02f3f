/*
 * Opens the plug-in library, looks up its exports by name and hands out the table of pointers.
 * Load returns either a Plugin with each slot filled or null with the reason in error. The
 * pointers in api() lead into the loaded library, so they must not be used once the Plugin is
 * destroyed, which closes the handle.
 */
#include "Plugin.h"

#include <dlfcn.h>

#include <type_traits>
#include <vector>

#include "KSSOSCSIServer.h"

namespace ksso {
namespace harness {

namespace {

// The host side's view of the exports must match the plug-in's declarations.
static_assert(std::is_same_v<decltype(&::ksso_mapSnaps), SnapsFn>);
// The exports are named only inside decltype, so the types are checked at compile time without
// linking the host against the plug-in.
static_assert(std::is_same_v<decltype(&::ksso_unmapSnaps), SnapsFn>);
static_assert(std::is_same_v<decltype(&::ksso_reconcileSnaps), SnapsFn>);
static_assert(std::is_same_v<decltype(&::ksso_version), decltype(PluginApi::version)>);
static_assert(std::is_same_v<decltype(&::ksso_isSupported), decltype(PluginApi::isSupported)>);

// A missing name is noted and leaves the slot null; Load goes on, so that one message can list
// them all.
template <typename Fn>
void Resolve(void* handle, const char* name, Fn& slot, std::vector<std::string>& missing) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr)
        missing.emplace_back(name);
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    slot = reinterpret_cast<Fn>(symbol);
}

}  // namespace

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string& error) {
    ::dlerror();
    // RTLD_NOW makes an unresolved function symbol fail here and not in the middle of a request.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = path + ": cannot load the plug-in: " + (why ? why : "unknown error");
        return nullptr;
    }
    // The Plugin owns the handle from here on, so the early return for missing exports also
    // unloads the library.
    std::unique_ptr<Plugin> plugin(new Plugin(handle, path));
    PluginApi& a = plugin->api_;
    std::vector<std::string> missing;
    Resolve(handle, "ksso_version", a.version, missing);
    Resolve(handle, "ksso_isSupported", a.isSupported, missing);
    Resolve(handle, "ksso_prepareDevices", a.prepareDevices, missing);
    Resolve(handle, "ksso_unprepareDevices", a.unprepareDevices, missing);
    Resolve(handle, "ksso_snapDevices", a.snapDevices, missing);
    Resolve(handle, "ksso_isMapped", a.isMapped, missing);
    Resolve(handle, "ksso_mapSnaps", a.mapSnaps, missing);
    Resolve(handle, "ksso_unmapSnaps", a.unmapSnaps, missing);
    Resolve(handle, "ksso_deleteSnaps", a.deleteSnaps, missing);
    Resolve(handle, "ksso_revertSnaps", a.revertSnaps, missing);
    Resolve(handle, "ksso_reconcileSnaps", a.reconcileSnaps, missing);
    Resolve(handle, "o_logger", a.logger, missing);
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing)
            names += (names.empty() ? "" : ", ") + m;
        error = path + ": not a usable plug-in: missing export" +
                (missing.size() > 1 ? "s " : " ") + names;
        return nullptr;
    }
    return plugin;
}

Plugin::~Plugin() {
    ::dlclose(handle_);
}

}  // namespace harness
}  // namespace ksso
