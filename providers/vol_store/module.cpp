// VXVol95.VXD: the volume store provider as a loadable module. Its one
// export is the device descriptor.
#include "platform/vxdldr.h"
#include "providers/vol_store/vol_store.h"

VAULTIX_EXPORT_DEVICE(vaultix::volstore::DeviceDescriptor());
