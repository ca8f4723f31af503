#pragma once
#include <string>

namespace duz {

// Configures the process logger: the log file path (empty keeps standard
// error), the level name (unknown names select debug) and the form ("json" for
// the JSON form, anything else for the text form). Never fails.
void SetupLog(const std::string& logFile, const std::string& level, const std::string& format);

}  // namespace duz
