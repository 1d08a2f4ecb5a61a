/*
 * Starts the health-check HTTP script under the system Python on a port it picks itself, and waits
 * for it to write that port to a file. The script logs each requested path, one per line, to a
 * requests file in the test's folder. The constructor returns only once the port is known, and
 * throws with the script's log otherwise. Paths rereads the requests file on every call, so it
 * shows the requests made up to that moment.
 */
#pragma once

#include "common/Peers.h"
#include "common/Sandbox.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tlv::test {

// A stand-in for a health-check service (tests/peers/health_http.py) on 127.0.0.1, started with
// the given switches and stopped when the object goes. It records the path of every GET.
class HealthCheckPeer {
public:
    explicit HealthCheckPeer(const std::filesystem::path& folder,
                             const std::vector<std::string>& options = {})
        : m_folder(folder) {
        std::filesystem::create_directories(m_folder);
        const std::filesystem::path portFile = m_folder / "health.port";
        // A port file left from an earlier run would otherwise satisfy the wait below before the
        // new process has written its own.
        std::filesystem::remove(portFile);
        std::vector<std::string> argv = {
            SystemPython(), std::string(TOLVANE_PEERS_DIR) + "/health_http.py",
            "--port-file",  portFile.string(),
            "--requests",   (m_folder / "health.requests").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        m_process = std::make_unique<PeerProcess>(argv, (m_folder / "health.log").string());
        // The wait also ends when the process exits, so the second exists check tells a dead or
        // slow script (15 s) apart from one that started.
        if (!WaitFor([&] { return std::filesystem::exists(portFile) || !m_process->Running(); },
                     std::chrono::seconds(15)) ||
            !std::filesystem::exists(portFile))
            throw std::runtime_error("health_http.py did not start: " +
                                     ReadFileText(m_folder / "health.log"));
        // std::stoi skips leading blanks and stops at the first non-digit, so a trailing newline
        // is harmless; a file with no digits throws.
        m_port = std::stoi(ReadFileText(portFile));
    }

    int Port() const { return m_port; }
    // "http://127.0.0.1:<port>" + path
    std::string URL(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // The paths requested so far, in order.
    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        std::istringstream lines(ReadFileText(m_folder / "health.requests"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                paths.push_back(line);
        return paths;
    }

private:
    std::filesystem::path m_folder;
    int m_port = 0;
    std::unique_ptr<PeerProcess> m_process;
};

} // namespace tlv::test
