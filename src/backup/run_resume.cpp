// Resumption of a pending run. The run itself arrives with the backup run; until then a
// pending run is reported instead of being guessed at.

#include "backup/service.hpp"
#include "base/format.hpp"

namespace kelmor::backup {

Status Service::resumePendingRun(const Context&) {
  return base::fail(base::Errorf("%w: resuming a pending run is not available in this build yet",
                                 ErrOperationPending));
}

}  // namespace kelmor::backup
