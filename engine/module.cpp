// The loadable module VAULTIX.VXD: exports the driver's descriptor as its
// first export, where the loader looks for it.
#include "engine/core/driver.h"
#include "platform/vxdldr.h"

VAULTIX_EXPORT_DEVICE(vaultix::Vaultix_DDB);
