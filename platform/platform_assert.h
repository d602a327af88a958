// Assertions of the platform's own rules (for example "a time-out callback
// must not wait"). They stay on in every build: breaking such a rule is a
// bug in the caller that must not go unnoticed, so the process stops with
// the rule's text on stderr.
#pragma once

namespace vaultix::platform {

[[noreturn]] void PlatformAssertFailed(const char* rule, const char* file, int line);

}  // namespace vaultix::platform

#define VX_PLATFORM_ASSERT(cond, rule) \
  ((cond) ? (void)0 : ::vaultix::platform::PlatformAssertFailed((rule), __FILE__, __LINE__))
