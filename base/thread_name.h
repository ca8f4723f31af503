#pragma once
// Names the calling thread as `top -H`, `ps -L` and /proc/PID/task/*/comm show
// it. Linux keeps at most 15 bytes; a longer name is cut.
#include <pthread.h>

#include <string>

namespace duz {

inline void nameThisThread(const std::string& name) {
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace duz
