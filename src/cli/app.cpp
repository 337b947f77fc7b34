#include "cli/app.hpp"

#include <cstdio>

namespace kelmor::cli {

base::Status Execute(const base::Context&, const std::vector<std::string>& args,
                     const std::string& version, const std::string& revision) {
  if (!args.empty() && (args[0] == "--version" || args[0] == "version")) {
    std::printf("kelmor %s (%s)\n", version.c_str(), revision.c_str());
    return {};
  }
  return base::fail("cli: this build has no commands yet");
}

void PrintError(const std::vector<std::string>&, const base::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.message().c_str());
}

int ExitCode(const base::Error& err) { return err.is(base::ErrCanceled) ? 130 : 1; }

}  // namespace kelmor::cli
