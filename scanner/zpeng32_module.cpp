// ZPENG32.VXD: the scanner's signature engine (device 0x3FA2) as a
// loadable module, exporting only its device descriptor.
#include "platform/vxdldr.h"
#include "scanner/zpeng32.h"

VAULTIX_EXPORT_DEVICE(vaultix::scanner::ZPENG32_DDB);
