#pragma once
// Pieces shared by the run and its resumption.

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backup/service.hpp"

namespace kelmor::backup {

// Remote identifiers of a snapshot's "Destinations" text.
std::vector<std::string> splitDestinations(std::string_view list);
// Runs keep their catalog locally until catalog publication to remotes is built.
Status requireLocalCatalog(const Service& svc);
// A named step of a run where the tests may stop the process (test builds only).
void faultPoint(std::string_view stage);

}  // namespace kelmor::backup
