/*
 * Defines each backup sentinel exactly once, so all code shares one object per sentinel.
 */
#include "backup/errors.hpp"

namespace kelmor::backup {

const base::Error ErrOperationPending = base::Error::sentinel("backup: operation pending");
const base::Error ErrCatalogConflict = base::Error::sentinel("backup: catalog conflict");
const base::Error ErrConfirmationRequired =
    base::Error::sentinel("backup: explicit confirmation required");

}  // namespace kelmor::backup
