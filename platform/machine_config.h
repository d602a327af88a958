// The machine's configuration: what a machine folder's machine.ini says
// about the Windows machine the driver runs in: the VMM's version and
// executable path, the drive table, the registry under HKEY_LOCAL_MACHINE
// and the SYSTEM.INI that start-up reads. The kernel services of
// registry.h, profile.h and vmm_info.h answer from the configuration that is
// installed as the process's current one.
//
// The file format (names of section kinds and settings ignore case):
//
//   ; comment lines start with ';' or '#'
//   [machine]
//   vmm_version = 0x40A                  ; decimal or 0x-hex, 32 bits
//   exec_path = C:\WINDOWS\SYSTEM\VMM32.VXD
//   load = C:\VAULTIX\VAULTIX.VXD        ; repeatable: more modules to load at start
//   code_page = UTF-8                    ; the OEM code page: UTF-8 or 437 (absent: 437)
//
//   [drives]                             ; letter = host directory
//   C = c-drive                          ; relative: against the machine folder
//   D = /srv/dos/d
//
//   [registry HKLM\System\CurrentControlSet\Services\VxD\Vaultix]
//   StaticVxD = C:\VAULTIX\VAULTIX.VXD   ; string values (REG_SZ)
//
//   [system.ini 386Enh]                  ; entries kept in order, with repeats
//   device = *vmm
//   device = C:\VAULTIX\VAULTIX.VXD
//
// "HKLM" may also be spelled "HKEY_LOCAL_MACHINE"; "[registry HKLM]" holds
// values of HKLM itself. A key exists when it is named in a header or lies
// on the way to one; a header without entries declares an empty key.
// Repeated headers of the same key or SYSTEM.INI section add to it. Setting
// a [machine] setting, a drive or a registry value twice is an error;
// SYSTEM.INI keys may repeat.
//
// Restrictions that come from the INI syntax (inih parses the entries):
// - A value cannot begin or end with whitespace (it is trimmed), cannot
//   start with ';' and cannot contain whitespace followed by ';' (both make
//   an inline comment of the rest).
// - A name cannot be empty, contain '=' or ':' (the first of them ends the
//   name), start with ';', '#' or '[', or contain whitespace followed by ';'.
// - Leading whitespace on a line is ignored, so there are no continuation
//   lines. Control characters other than tab are refused.
// - A section header is one line, "[kind argument]" with nothing after the
//   ']' but a comment; its argument cannot contain ']'.
// - A line holds at most kMaxMachineIniLine characters; a name and its value
//   together, and a header's argument, at most kMaxMachineIniText.
// - Registry values are strings only; a value cannot have an empty name.
//
// Host directories are not checked for existence here; the drive letter's
// file system finds out when it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"

namespace vaultix::platform {

// The file that describes a machine inside its folder.
inline constexpr const char* kMachineIniName = "machine.ini";

inline constexpr size_t kMaxMachineIniLine = 8190;
inline constexpr size_t kMaxMachineIniText = 8000;

// The OEM code pages a machine can name, as code_page writes them. UTF-8
// names every file a host folder can hold; 437 is the original DOS one,
// which machines described before the setting existed keep.
inline constexpr const char* kCodePageUtf8 = "UTF-8";
inline constexpr const char* kCodePage437 = "437";

// Longest DOS path the machine hands out, without its terminating zero.
inline constexpr size_t kMaxDosPathLength = 259;

struct DriveMapping {
  char letter;          // 'A'..'Z'
  std::string hostDir;  // absolute host directory
  bool operator==(const DriveMapping&) const = default;
};

struct RegistryValue {
  std::string name;
  std::string data;  // REG_SZ contents, without the terminating zero
  bool operator==(const RegistryValue&) const = default;
};

struct RegistryKey {
  std::string path;  // below HKEY_LOCAL_MACHINE, backslash-separated; "" is HKLM itself
  std::vector<RegistryValue> values;
  bool operator==(const RegistryKey&) const = default;
};

struct ProfileEntry {
  std::string key;
  std::string value;
  bool operator==(const ProfileEntry&) const = default;
};

struct ProfileSection {
  std::string name;                   // "386Enh", without brackets
  std::vector<ProfileEntry> entries;  // in file order, repeats kept
  bool operator==(const ProfileSection&) const = default;
};

struct MachineConfig {
  std::string folder;                     // absolute machine folder; "" when built in memory
  std::optional<uint32_t> vmmVersion;     // 0x40A is 4.10
  std::string execPath;                   // VMM executable's DOS path; "" when not configured
  std::vector<std::string> startModules;  // [machine] load = DOS path (repeatable): more modules loaded at start
  std::string codePage;                   // [machine] code_page: kCodePageUtf8, kCodePage437, or "" (not set: 437)
  std::vector<DriveMapping> drives;
  std::vector<RegistryKey> registry;
  std::vector<ProfileSection> systemIni;
  bool operator==(const MachineConfig&) const = default;
};

// The iconv name of the configuration's OEM code page ("UTF-8", "CP437").
const char* CodePageCharset(const MachineConfig& config);

// What went wrong with a machine description: a Failure whose text is
// ready to show, "FILE:LINE: what" (or "FILE: what" when no line is at
// fault), with the file and line apart for a caller that points at them.
struct MachineConfigFailure : Failure {
  std::string file;
  uint32_t line = 0;  // 1-based; 0 when no line is at fault
};

// Parses machine.ini text. Relative host directories are resolved against
// `folder` (made absolute); with an empty `folder` they are an error.
// `sourceName` names the text in error messages. On success stores the
// configuration in *config and answers 0. On failure answers
// ERROR_INVALID_PARAMETER for bad content (the first bad line is reported)
// or ERROR_NOT_ENOUGH_MEMORY, fills *error (when non-null) and leaves
// *config unchanged. Thread-safe; does not wait.
uint32_t ParseMachineConfig(std::string_view text, std::string_view folder, std::string_view sourceName,
                            MachineConfig* config, MachineConfigFailure* error);

// Reads and parses the file at `iniPath`; its directory is the machine
// folder. Answers as ParseMachineConfig, and ERROR_FILE_NOT_FOUND (no such
// file), ERROR_PATH_NOT_FOUND (a directory on the way is missing) or
// ERROR_ACCESS_DENIED (any other reason it cannot be read) with the host's
// reason in the text. Can wait: gives the processor up (when the caller
// holds it) while it reads the host file.
uint32_t LoadMachineConfigFile(const std::string& iniPath, MachineConfig* config, MachineConfigFailure* error);

// Checks that `config` obeys the rules the parser enforces, so that
// FormatMachineIni writes it faithfully: drive letters A-Z, unique and with
// absolute host directories; an exec path of the form X:\... of at most
// kMaxDosPathLength characters; a code page that is "", UTF-8 or 437; unique registry keys and value names;
// unique SYSTEM.INI sections; every name and value within the restrictions
// above. Answers 0, or ERROR_INVALID_PARAMETER with the first problem in
// *error (line 0).
uint32_t ValidateMachineConfig(const MachineConfig& config, MachineConfigFailure* error);

// The machine.ini text of `config`. For a configuration that
// ValidateMachineConfig accepts, parsing the text with config.folder gives
// back an equal configuration. The folder itself is not written.
std::string FormatMachineIni(const MachineConfig& config);

// Lookups shared by the kernel services. Names compare without regard to
// ASCII case.
bool MachineNamesEqual(std::string_view a, std::string_view b);
const DriveMapping* FindDrive(const MachineConfig& config, char letter);
// True for "" (HKLM itself), a declared key, or a key on the way to one.
bool RegistryKeyExists(const MachineConfig& config, std::string_view path);
// The value `name` of the key at `path`, or nullptr.
const RegistryValue* FindRegistryValue(const MachineConfig& config, std::string_view path, std::string_view name);
const ProfileSection* FindProfileSection(const MachineConfig& config, std::string_view name);

// The process's current machine configuration.
//
// Installing makes `config` current in one step: a service call sees either
// the old configuration or the new one, never a mix. A configuration stays
// in memory until the process ends, even after it is replaced or cleared,
// so the strings and registry keys that services handed out never dangle;
// installs are rare (one per machine start). Any content is accepted; the
// services are defined for any configuration. Thread-safe. Installing can
// wait (it gives the processor up, when the caller holds it, while it takes
// the installers' lock); clearing and reading never wait.
void InstallMachineConfig(MachineConfig config);
void ClearMachineConfig();
// The current configuration, or nullptr when none is installed. Valid until
// the process ends.
const MachineConfig* CurrentMachineConfig();

}  // namespace vaultix::platform
