// ZPCORE.VXD: the scanner device 0x3FA1 as a loadable module, exporting
// only its device descriptor.
#include "platform/vxdldr.h"
#include "scanner/zpcore.h"

VAULTIX_EXPORT_DEVICE(vaultix::scanner::ZPCORE_DDB);
