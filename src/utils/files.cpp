/*
 * Small POSIX file helpers: an existence check that excludes directories, a chunked copy that
 * retries interrupted reads and writes, and a lexical path join. Failures come back as an Error
 * whose text names the operation, the path and the system's reason.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace duz {
namespace {

// Gives text such as "open /tmp/x: No such file or directory".
Error errnoError(const char* op, const std::string& path, int err) {
    return Error{fmt::format("{} {}: {}", op, path, std::strerror(err))};
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool FileExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

MaybeError CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) return errnoError("stat", src, errno);
    // Directories and other non-regular sources are refused before dst is opened, so the
    // destination is neither created nor truncated in that case.
    if (!S_ISREG(st.st_mode)) return Error{fmt::format("{} is not a regular file", src)};
    Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return errnoError("open", src, errno);
    Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (out.fd < 0) return errnoError("open", dst, errno);
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError("read", src, errno);
        }
        if (n == 0) break;
        // write may accept fewer bytes than offered, so off advances until all n bytes of the
        // chunk are written.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out.fd, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errnoError("write", dst, errno);
            }
            off += w;
        }
    }
    return std::nullopt;
}

std::string JoinPath(const std::string& a, const std::string& b) {
    // An empty side adds no slash: JoinPath("", "data") gives "data".
    std::string joined = a.empty() ? b : (b.empty() ? a : a + "/" + b);
    if (joined.empty()) return "";
    std::string clean = std::filesystem::path(joined).lexically_normal().string();
    // lexically_normal keeps a trailing slash, as in "/opt/app/", so it is dropped here except for
    // the root "/".
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean.empty() ? "." : clean;
}

}  // namespace duz
