// The loadable module VAULTIX.VXD: exports the driver's descriptor as its
// first export, where the loader looks for it.
#include "engine/core/driver.h"

extern "C" {
__attribute__((visibility("default"))) extern vaultix::vxd::DeviceDescriptor* const VxD_Ordinal_1;
vaultix::vxd::DeviceDescriptor* const VxD_Ordinal_1 = &vaultix::Vaultix_DDB;
}
