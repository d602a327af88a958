// How the vaultix command reports: the exit codes, and the one error object
// every failure has, in JSON and in text.
//
//   {"ok": false, "error": {"code": N, "name": "ERROR_...", "message": "...",
//                           "detail": "...", "usage": true?, "unreachable": true?}}
//
// "usage" marks a bad command line or setting (exit 1), "unreachable" a
// daemon that does not answer (exit 2); other failures exit 3.
#pragma once

#include <cstdint>
#include <string>

#include "tools/control/protocol.h"

namespace vaultix::cli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitUnreachable = 2;
constexpr int kExitRefused = 3;
constexpr int kExitDrift = 4;
constexpr int kExitUnhealthy = 5;

enum class FailureKind { kRefused, kUsage, kUnreachable };

// The error object {code, name, message, detail, usage?, unreachable?}.
control::Json ErrorObject(uint32_t code, const std::string& detail, FailureKind kind);

// The error object of a daemon's failure answer {ok:false, code, detail, ...}
// (its name and message are derived from the code again, so they agree).
control::Json ErrorOfAnswer(const control::Json& answer);

// One line for people: "DETAIL (NAME: message)", each part said once.
std::string ErrorLine(const control::Json& error);

// The whole answer of a failed command: {"ok": false, "error": error}.
control::Json FailedAnswer(const control::Json& error);

// Prints `j` as the command's one JSON document on stdout.
void PrintJson(const control::Json& j);

// Reports a failure (JSON on stdout, else "vaultix: LINE" on stderr) and
// answers the exit code of its kind.
int ReportFailure(const control::Json& error, bool json);

}  // namespace vaultix::cli
