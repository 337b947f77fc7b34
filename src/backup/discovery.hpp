#pragma once
// Discovery records (locators): their identifier and validity. Selection, application
// and replication are operations of the Service.

#include <string>

#include "base/error.hpp"
#include "model/records.hpp"

namespace kelmor::backup {

// Lower-case hex SHA-256 of the record's fields joined with NUL bytes.
std::string locatorID(const model::Locator& locator);
// The record's version, set, authority, prefix and parents must be well formed.
base::Status validateLocator(const model::Locator& locator);

}  // namespace kelmor::backup
