// A host framework's first steps, built against the public headers alone:
// load the plug-in, resolve every export with the type <ksso/ksso.h> gives
// it, and call the two entry points that need no host objects.
#include <dlfcn.h>

#include <cstdio>

#include <ksso/ksso.h>

namespace {

template <typename Pointer>
bool Resolve(void* plugin, const char* name, Pointer& slot) {
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    slot = reinterpret_cast<Pointer>(::dlsym(plugin, name));
    if (slot == nullptr)
        std::fprintf(stderr, "integrator: the plug-in does not define %s\n", name);
    return slot != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: integrator PLUGIN\n");
        return 2;
    }
    void* plugin = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "integrator: %s\n", ::dlerror());
        return 1;
    }
    bool ok = true;
    // Each export resolved into a pointer of the type its declaration gives.
#define KSSO_RESOLVE(name)             \
    decltype(&name) name##_ = nullptr; \
    ok = Resolve(plugin, #name, name##_) && ok
    KSSO_RESOLVE(ksso_version);
    KSSO_RESOLVE(ksso_isSupported);
    KSSO_RESOLVE(ksso_prepareDevices);
    KSSO_RESOLVE(ksso_unprepareDevices);
    KSSO_RESOLVE(ksso_snapDevices);
    KSSO_RESOLVE(ksso_isMapped);
    KSSO_RESOLVE(ksso_mapSnaps);
    KSSO_RESOLVE(ksso_unmapSnaps);
    KSSO_RESOLVE(ksso_deleteSnaps);
    KSSO_RESOLVE(ksso_revertSnaps);
    KSSO_RESOLVE(ksso_reconcileSnaps);
    KSSO_RESOLVE(o_logger);
#undef KSSO_RESOLVE
    if (!ok) {
        ::dlclose(plugin);
        return 1;
    }
    short major = -1, minor = -1, patch = -1;
    ksso_version_(&major, &minor, &patch);
    std::printf("ksso_version %d.%d.%d, ksso_isSupported %d\n", major, minor, patch,
                ksso_isSupported_(nullptr, 0, 0, 0, 0));
    ::dlclose(plugin);
    return 0;
}
