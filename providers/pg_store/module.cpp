// VXPg95.VXD: the PostgreSQL store provider as a loadable module. Its one
// export is the device descriptor.
#include "platform/vxdldr.h"
#include "providers/pg_store/pg_store.h"

VAULTIX_EXPORT_DEVICE(vaultix::pgstore::DeviceDescriptor());
