// Activity log entries as every front end writes them: "[timestamp] message" and
// "[timestamp] Error: message". Free of Qt so headless programs share the exact format.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "p2p/base/format.hpp"
#include "p2p/base/result.hpp"

namespace logentry {

// The local time t as "Mon, 02 Jan 2006 15:04:05 MST" in English whatever the locale. A zone
// without an alphabetic abbreviation (an empty or numeric name) shows its UTC offset, "+0530".
[[nodiscard]] std::string Timestamp(std::time_t t);

// "[timestamp] message\n", message being info applied to args.
[[nodiscard]] std::string Info(std::time_t t, std::string_view info, const p2p::FormatArgs& args);
// "[timestamp] Error: message\n".
[[nodiscard]] std::string Error(std::time_t t, const p2p::Error& err);

}  // namespace logentry
