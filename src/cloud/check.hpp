#pragma once
// The access check: proves against a real bucket that a backup's writes, reads and
// deletes work, without leaving anything behind or replacing anything.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cloud/store.hpp"

namespace kelmor::cloud {

struct CheckStep {
  std::string name;
  std::string status = "SKIPPED";  // "OK", "FAILED", "SKIPPED"
  std::string detail = "not tested";
};

struct CheckReport {
  std::vector<CheckStep> steps;  // Safety, Write, Metadata, Read, Cleanup
  std::string temporaryKey;
  std::string versionId;
  std::int64_t bytes = 0;
};

base::json::Value checkReportToJson(const CheckReport& r);

struct CheckResult {
  CheckReport report;
  std::optional<Error> error;  // the first failure, or several joined
};

// path: the local test file; key: the test object key.
CheckResult checkAccess(const Context& ctx, Store& store, const std::string& key,
                        const std::string& path);

}  // namespace kelmor::cloud
