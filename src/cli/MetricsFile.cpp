#include "cli/MetricsFile.h"

#include "core/Exceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tlv::cli {

void TMetricsText::Gauge(const std::string& name, const std::string& help) {
    m_name = name;
    m_text += "# HELP " + name + " " + help + "\n";
    m_text += "# TYPE " + name + " gauge\n";
}

void TMetricsText::Sample(const TLabels& labels, int64_t value) {
    m_text += m_name;
    if (!labels.empty()) {
        m_text += "{";
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i > 0)
                m_text += ",";
            m_text += labels[i].first + "=\"" + EscapeLabelValue(labels[i].second) + "\"";
        }
        m_text += "}";
    }
    m_text += " " + std::to_string(value) + "\n";
}

std::string EscapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

namespace {

[[noreturn]] void fail(const std::string& file, const std::string& step, int error) {
    throw EInOutError("cannot write the metrics file " + file + ": " + step + ": " +
                      std::strerror(error));
}

} // namespace

void WriteFileAtomically(const std::string& file, const std::string& text) {
    // Beside the file, so that the rename stays within one file system; the suffix keeps it
    // out of the collector's "*.prom" pattern while it is being written.
    const std::string temporary = file + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(file, "creating " + temporary, errno);
    auto discard = [&](const std::string& step, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(file, step, error);
    };
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            discard("writing " + temporary, errno);
        written += static_cast<size_t>(n);
    }
    // On the disk before the rename: after a crash the file is whole or the old one.
    if (::fsync(fd) != 0)
        discard("flushing " + temporary, errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(file, "closing " + temporary, error);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(file, "renaming " + temporary, error);
    }
    // The rename itself lasts once the folder is on the disk; a folder that cannot be opened
    // for that leaves the file written all the same.
    std::string folder = fs::path(file).parent_path().string();
    if (folder.empty())
        folder = ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace tlv::cli
