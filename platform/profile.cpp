/*
 * Answers profile lookups by a linear search of the current configuration and hands out pointers
 * into its stored strings, so a caller walks a repeated key by feeding each result back in until
 * null comes.
 */
#include "platform/profile.h"

#include "platform/machine_config.h"

namespace vaultix::vmm {

const char* Get_Profile_String(const char* section, const char* key) {
  const platform::MachineConfig* config = platform::CurrentMachineConfig();
  if (config == nullptr || key == nullptr) return nullptr;
  const platform::ProfileSection* s =
      platform::FindProfileSection(*config, section != nullptr ? section : kDefaultProfileSection);
  if (s == nullptr) return nullptr;
  for (const platform::ProfileEntry& e : s->entries) {
    if (platform::MachineNamesEqual(e.key, key)) return e.value.c_str();
  }
  return nullptr;
}

const char* Get_Next_Profile_String(const char* previous, const char* key) {
  const platform::MachineConfig* config = platform::CurrentMachineConfig();
  if (config == nullptr || previous == nullptr || key == nullptr) return nullptr;
  // The configuration is immutable once installed, so the address of a value
  // identifies its entry.
  for (const platform::ProfileSection& s : config->systemIni) {
    for (size_t i = 0; i < s.entries.size(); ++i) {
      if (s.entries[i].value.c_str() != previous) continue;
      // The search starts behind the matched entry and stays in its section: with keys A, B, A,
      // the first A's value leads to index 2, and that one's value leads to null.
      for (size_t j = i + 1; j < s.entries.size(); ++j) {
        if (platform::MachineNamesEqual(s.entries[j].key, key)) return s.entries[j].value.c_str();
      }
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace vaultix::vmm
