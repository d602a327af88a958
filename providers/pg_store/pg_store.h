// VXPg95.VXD, the PostgreSQL store provider (device 0xCAF3, volume type 3).
//
// A PostgreSQL store keeps volumes in a database that many machines share:
// each volume is a row of its own, named by machine and drive, with its
// entries, their attributes and times, the deleted area with its stamps,
// "$CFG", "$TYPES", "$BACKUP" and every other name as rows, and content as
// fixed-size bytea chunks. The rules of the entries (names, attributes,
// times, the deleted area, finds, seeks, sharing, capacity, deferred writes
// to marked entries) are the volume store's (providers/vol_store/
// vol_store.h); what differs is said here.
//
// - The store path: "pg:" then a libpq connection string in keyword=value
//   form ("pg:host=db.example port=5432 dbname=vaultix user=vx", or
//   "pg:service=vaultix" for a service of pg_service.conf), in which two
//   keywords of this provider's own name the volume and are taken out
//   before libpq sees the rest:
//     machine=NAME  the machine the volume belongs to (default: the host
//                   name of the process); the daemon passes its machine's
//                   name, so that two machines never share a volume.
//     drive=X       the protected drive (default: C).
//   Both are compared without regard to ASCII case. A password is never
//   taken from the store path (a "password" keyword answers 86 and is
//   logged without its value): libpq's password file (~/.pgpass or
//   PGPASSFILE) or the service file give one. Connection URIs are not
//   taken. A path without "pg:" or with a malformed string answers 87.
//   The provider adds connect_timeout=10, keepalives and
//   application_name=VXPg95 before the caller's keywords (which win), and
//   sets statement_timeout and lock_timeout on every connection so that no
//   call hangs for ever.
// - Open volume (slot 0): with kOpenVolumeCreate the schema (a version
//   row) and the volume's row are made when missing; without it a database
//   lacking either answers 2, so a mistyped path never attaches. A
//   database that does not exist answers 3; a server that cannot be
//   reached 53. The attaching connection takes the advisory lock
//   (kAdvisoryLockClass, the volume's id) and holds it for as long as the
//   volume is open; another connection holding it (another engine) makes
//   the open answer 32, as the other providers answer for a store in use.
//   Opens of the same store path in one process share the connection.
//   kOpenVolumeInspect connects read-only, takes no lock, and refuses every
//   change with 5.
// - Transactions: every change commits before it answers, except writes to
//   a marked entry (0x80), which wait in one open transaction for the next
//   commit point (any other change, the marker's clear included; commit,
//   slot 19; the close), up to 4 MiB of chunks. The marker's set is a
//   commit of its own before it answers.
// - A dropped connection (a server restart, a failover, a connection the
//   server ended) is a store failure like a full disk: the call answers 59
//   (a statement that timed out 121) and the open transaction is gone.
//   Its waiting writes are not: the provider keeps them (up to
//   kRedoLimitBytes) and writes them again, in a new transaction, at the
//   start of the next call that finds the connection back, so a bracket
//   survives the drop. Writes it could not keep (or write again) are lost
//   and their entries keep their marker: clearing it answers the failure
//   until the whole entry has been written again from its start (the
//   engine's retry of a failed copy does that), else the next attach's
//   recovery resyncs the copy.
//   A connection found dead outside a transaction (nothing in flight) is
//   made again at once and the statement sent again, so an idle drop fails
//   no call. Otherwise the next call connects again, at most once per
//   back-off pause (from kReconnectFirstMs doubling to kReconnectMaxMs, 59
//   in between), and takes the lock again (32 if another engine has the
//   volume by then).
// - Volume information: offset 4 the volume type (3), offset 8 the number
//   of entries, offset 12 the database's size in KiB; usedKB the sum of the
//   volume's entry sizes; totalKB the capacity (parameter MiB) when one is
//   given, else 0xFFFFFFFF (the server's room is not known here).
// - Slot 21 (what, 0) answers a figure of the provider for status reports
//   as its result (not a Win32 code): kFigure* below; an unknown `what`
//   answers kFigureUnknown. Slots 5, 17, 18, 22 and 23 answer 1.
// - Content chunks are kContentChunkBytes; a write within a chunk that
//   holds the range already changes it in place with overlay().
#pragma once

#include <cstdint>

#include "engine/companions/storage_provider.h"
#include "platform/vxd.h"

namespace vaultix::pgstore {

constexpr uint16_t kDeviceId = 0xCAF3;
constexpr uint32_t kVolumeType = 3;

// The low bits of open volume's argument, as the volume store's.
constexpr uint32_t kOpenVolumeCreate = 0x01;
constexpr uint32_t kOpenVolumeInspect = 0x02;

// What a store path starts with.
constexpr char kStorePathPrefix[] = "pg:";

// The size of a content chunk.
constexpr uint32_t kContentChunkBytes = 0x10000;

// The first argument of the advisory lock a holding connection takes (the
// second is the volume's id): "VX".
constexpr int32_t kAdvisoryLockClass = 0x5658;

// Reconnecting after a dropped connection.
constexpr uint32_t kReconnectFirstMs = 100;
constexpr uint32_t kReconnectMaxMs = 5000;

// The most bytes of waiting writes (to marked entries) the provider keeps
// to write again after a dropped connection; a bracket past it loses them.
constexpr uint64_t kRedoLimitBytes = 8u << 20;

// How long one statement may run before the server cancels it.
constexpr uint32_t kStatementTimeoutMs = 30000;

// What slot 21 reports.
constexpr uint32_t kFigureHeldStores = 0;        // stores held open (one connection and lock each)
constexpr uint32_t kFigureConnectedStores = 1;   // of them, those connected now
constexpr uint32_t kFigureReconnects = 2;        // connections made again since the module started
constexpr uint32_t kFigureReplicationLagMs = 3;  // the server's replication lag (standby: replay; primary: the
                                                 // slowest standby), kFigureUnknown when it reports none
constexpr uint32_t kFigureUnknown = 0xFFFFFFFF;

// Codes the provider answers beyond platform/win32_errors.h.
constexpr uint32_t ERROR_INVALID_DATA = 13;           // the schema is of another format
constexpr uint32_t ERROR_GEN_FAILURE = 31;            // a failure with no better code
constexpr uint32_t ERROR_BAD_NETPATH = 53;            // the server cannot be reached
constexpr uint32_t ERROR_UNEXP_NET_ERR = 59;          // the connection dropped (or is being made again)
constexpr uint32_t ERROR_INVALID_PASSWORD = 86;       // a password in the store path
constexpr uint32_t ERROR_SEM_TIMEOUT = 121;           // a statement ran into the statement timeout
constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;         // a seek outside 0 to 0xFFFFFFFF
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;  // a name too long

// The provider's method table, in slot order. Methods can wait.
const StorageProvider& ProviderTable();

// The device descriptor of VXPg95 ("VXPG95  "): Sys_Dynamic_Device_Exit
// is refused while a volume is open; service 0 answers
// EAX = PROVIDER_INTERFACE_VERSION, EDX = &ProviderTable().
const vxd::DeviceDescriptor& DeviceDescriptor();

// Volume handles open right now (for tests and the exit check). Can wait.
uint32_t OpenVolumeCount();

// How many times open volumes' connections were made again after a drop
// (for tests and status). Can wait.
uint32_t ReconnectCount();

}  // namespace vaultix::pgstore
