#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlv::cli {

// Prometheus text exposition format, as node_exporter's text-file collector reads it: each
// family under its HELP and TYPE lines, every sample on a line of its own.
class TMetricsText {
public:
    using TLabels = std::vector<std::pair<std::string, std::string>>;

    // Starts a family of gauges; the samples added next belong to it.
    void Gauge(const std::string& name, const std::string& help);
    void Sample(const TLabels& labels, int64_t value);

    const std::string& Text() const { return m_text; }

private:
    std::string m_name;
    std::string m_text;
};

// A label value with backslash, double quote and line feed escaped as the format requires.
std::string EscapeLabelValue(std::string_view value);

// Writes `text` to FILE.tmp-<pid> in the file's folder, flushes it to the disk and renames it
// over `file`: a reader sees the old file or the new one, never a part. Raises EInOutError
// naming the file and the system's reason; the old file is then untouched and no temporary
// one is left behind.
void WriteFileAtomically(const std::string& file, const std::string& text);

} // namespace tlv::cli
