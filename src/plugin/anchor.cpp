// The plug-in's code comes whole from ksso_core; the linker needs one object of
// its own to build the shared library.
namespace {
[[maybe_unused]] int ksso_plugin_anchor = 0;
}
