#pragma once
// Memory figures of a process as the kernel reports them in /proc/<pid>/status.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace duz::bench {

struct ProcMemory {
    long vmRssKb = -1;   // resident now
    long vmHwmKb = -1;   // resident at its highest so far
    long vmSizeKb = -1;  // mapped address space
    int threads = -1;
};

// `pid` is a process id or "self". Fields missing from the file stay -1;
// nullopt when the file cannot be read (the process is gone).
inline std::optional<ProcMemory> readProcMemory(const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/status");
    if (!in) return std::nullopt;
    ProcMemory m;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = -1;
        fields >> key >> value;
        if (key == "VmRSS:") m.vmRssKb = value;
        else if (key == "VmHWM:") m.vmHwmKb = value;
        else if (key == "VmSize:") m.vmSizeKb = value;
        else if (key == "Threads:") m.threads = static_cast<int>(value);
    }
    return m;
}

}  // namespace duz::bench
