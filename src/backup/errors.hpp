#pragma once
// Sentinel errors of the backup service, compared by identity through any wrapping.

#include "base/error.hpp"

namespace kelmor::backup {

// Another operation is unfinished in the set's pending catalog (exit code 3).
extern const base::Error ErrOperationPending;  // "backup: operation pending"
// Two catalog histories or authorities disagree (exit code 4).
extern const base::Error ErrCatalogConflict;  // "backup: catalog conflict"
// A question needed an answer and nobody could give one.
extern const base::Error ErrConfirmationRequired;  // "backup: explicit confirmation required"

}  // namespace kelmor::backup
