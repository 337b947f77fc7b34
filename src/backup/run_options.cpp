#include "backup/run_options.hpp"

namespace kelmor::backup {

bool conflictsWith(const RunOptions& o, const RunRequest& r) {
  if (o.Chunked && *o.Chunked != r.Chunked) return true;
  if (o.SpoolMax > 0 && o.SpoolMax != r.SpoolMax) return true;
  if (!o.To.empty() && o.To != r.To) return true;
  if (o.Incremental && !r.Incremental) return true;
  if (o.Full && r.Incremental) return true;
  auto differs = [](const std::string& given, const std::string& stored) {
    return !given.empty() && given != stored;
  };
  if (differs(o.Compression, r.Compression) || differs(o.Class, r.Class) ||
      differs(o.Mode, r.Mode) || differs(o.Prefix, r.Prefix))
    return true;
  if (o.Level > 0 && o.Level != r.Level) return true;
  return false;
}

}  // namespace kelmor::backup
