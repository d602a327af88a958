// VXDir95.VXD: the directory store provider as a loadable module, exporting
// only its device descriptor.
#include "platform/vxdldr.h"
#include "providers/dir_store/dir_store.h"

VAULTIX_EXPORT_DEVICE(vaultix::dirstore::VXDir95_DDB);
