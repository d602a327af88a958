#include "engine/core/driver_state.h"

namespace vaultix {

DriverState driverState;

}  // namespace vaultix
