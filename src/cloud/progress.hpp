#pragma once
// The transfer label: what is being moved ("chunk 3", "catalog metadata", ...), used in
// hashing and upload progress titles.

#include <string>

#include "base/context.hpp"

namespace kelmor::cloud {

struct TransferLabel {
  std::string text;
};

base::Context withTransferLabel(const base::Context& ctx, std::string label);
// The context's label, "archive" when none is set.
std::string transferLabel(const base::Context& ctx);

}  // namespace kelmor::cloud
