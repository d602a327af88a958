// SYSTEM.INI profile strings (the VMM's Get_Profile_String and
// Get_Next_Profile_String), read from the SYSTEM.INI sections of the current
// machine configuration (platform/machine_config.h).
//
// Section and key names compare without regard to ASCII case. A returned
// string belongs to the configuration: it stays valid and unchanged while
// that configuration is installed (and in memory after that, so it never
// dangles). Neither call waits; both may be called from any thread,
// time-out callbacks included.
#pragma once

namespace vaultix::vmm {

// Section that a null section name means.
inline constexpr const char* kDefaultProfileSection = "386Enh";

// The value of the first entry named `key` in `section` (nullptr: the
// default section [386Enh]), or nullptr when there is none, no such section,
// no configuration or `key` is null.
const char* Get_Profile_String(const char* section, const char* key);

// The value of the next entry named `key` after the entry whose value is
// `previous` (a pointer from Get_Profile_String or Get_Next_Profile_String,
// compared by address, not by content), in the same section; nullptr when no
// later entry has that key, or when `previous` is null or is no value of the
// current configuration (it was replaced since).
const char* Get_Next_Profile_String(const char* previous, const char* key);

}  // namespace vaultix::vmm
