// Entry point: signals become cancellation, one command runs, its error sets the exit code.

#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/signals.hpp"
#include "cli/app.hpp"

int main(int argc, char** argv) {
  using namespace kelmor;
  auto ctx = base::Context::background().withCancel();
  base::startSignalCancellation(ctx);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = cli::Execute(ctx, args, cli::kVersion, cli::kRevision);
  if (!status) {
    cli::PrintError(args, status.error());
    std::fflush(nullptr);
    std::_Exit(cli::ExitCode(status.error()));
  }
  base::stopSignalCancellation();
  return 0;
}
