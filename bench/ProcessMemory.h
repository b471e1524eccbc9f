#pragma once

#include <QtGlobal>
#include <fstream>
#include <string>

namespace quillmarsh::bench {

// A line of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
inline quint64 statusBytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

// Makes the peak resident memory start again from what is resident now.
inline void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

} // namespace quillmarsh::bench
