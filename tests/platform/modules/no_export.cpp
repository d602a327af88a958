// NOEXPORT.VXD: a well-formed shared object that exports no device
// descriptor, for the loader's "not a module" path.

namespace {

int g_touched = 0;

}  // namespace

__attribute__((visibility("default"))) int NoExportModuleTouch() { return ++g_touched; }
