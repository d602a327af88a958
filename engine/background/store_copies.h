// An item's store copy handle and its update bracket: opening and closing
// the copy (ending the bracket once the copy is at rest) and the
// store-handle lock that keeps two steps on one copy from interleaving.
// See work_queues.h for the item's flag bits and the lock order.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"

namespace vaultix {

// Store copies are opened for writing with others denied write.
constexpr uint32_t STORE_COPY_ACCESS = 0x21;
constexpr uint32_t STORE_COPY_OPEN_EXISTING = 0x01;

// Opens the item's store copy unless it is open. Answers 0 (also when it
// was open), 2 or 3 when the store copy is absent, or the provider's error;
// on failure storeHandle stays 0. Holds the store-handle lock. Can wait.
uint32_t OpenStoreCopy(VolumeFile* item);

// Closes the item's store copy if open. Once it is closed the item's update
// bracket ends, also one that was opened while the copy was closed, unless
// a change of the bracket is running (that one settles it) or jobs are
// still pending (the copy is behind; a later close ends it, or it stays
// marked for the next attach's recovery). Answers
// 0 or the provider's close error (the handle then stays recorded and the
// bracket open). Holds the store-handle lock for the close, not for the end
// of the bracket. Can wait.
uint32_t CloseStoreCopy(VolumeFile* item);

// Opens the item's update bracket unless it is open (BeginFileUpdate), one
// bracket change of the item at a time: two writers of one file on two
// threads must not both find it closed and count the volume's bracket
// twice. Waits while another thread opens or ends the item's bracket.
// Answers BeginFileUpdate's result. Can wait.
uint32_t BeginItemUpdate(VolumeFile* item);

// Takes / gives back the item's store-handle lock (not recursive). Taking
// it waits while another thread holds it. The caller keeps the item alive
// across the wait (file lock, reference, or a volume user). Giving back
// does not wait.
void LockStoreHandle(VolumeFile* item);
void UnlockStoreHandle(VolumeFile* item);

}  // namespace vaultix
