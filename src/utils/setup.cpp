/*
 * Points the process logger at the chosen form and level and, for a non-empty path, at a rotating
 * file sink with its default size and backup count.
 */
#include "utils/setup.h"

#include <memory>

#include "base/log.h"
#include "utils/rotating_file.h"

namespace duz {

void SetupLog(const std::string& logFile, const std::string& level, const std::string& format) {
    log::setFormat(format == "json" ? log::Format::Json : log::Format::Text);
    log::setLevel(log::parseLevel(level).value_or(log::Level::Debug));
    if (!logFile.empty()) log::setSink(std::make_shared<log::RotatingFileSink>(logFile));
}

}  // namespace duz
