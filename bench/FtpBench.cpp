// bench_ftp: one 1 GiB file from pyftpdlib on loopback into a folder on disk, by our download
// worker (keep-alive off and on) and by curl, alternating in the same run; throughput of each,
// and the worker's resident memory while it runs. Then the same file from the digest-offering
// server, by curl and by the worker checking it against the server's SHA-256 (hashing every
// chunk as it arrives), again alternating in the same run. Last, a run where the server costs
// little CPU (vsftpd sending by sendfile, as root only), so that it measures the clients: curl
// against the worker hashing every byte (the server offers no digest: the part is checked by its
// size, and its SHA-256 recorded in the checksum list is compared with the file's here).
//
//   bench_ftp [--size-mib N] [--rounds N] [--dir FOLDER] [--set all|plain|verified|fair]
#include "common/FtpServers.h"
#include "core/Dispatcher.h"
#include "download/Digest.h"
#include "download/FTPThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// CPU seconds (user and system) used so far by this process, or by its finished children.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by the process whose command line holds every one of `marks` (a peer
// server started by the bench); 0 when there is none.
double processCpuSeconds(const std::vector<std::string>& marks) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream cmdlineFile(entry.path() / "cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(cmdlineFile)),
                                  std::istreambuf_iterator<char>());
        if (!std::all_of(marks.begin(), marks.end(), [&](const std::string& mark) {
                return cmdline.find(mark) != std::string::npos;
            }))
            continue;
        std::ifstream statFile(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)),
                         std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": utime and stime are the 14th and 15th fields.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stod(field);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

// The CPU seconds of `pid` (user and system), also while it is a zombie; -1 once it is gone.
double pidCpuSeconds(const std::string& pid) {
    std::ifstream statFile("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    if (stat.empty())
        return -1;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of a forking server's session processes while a run lasts: vsftpd's sessions are
// no children of its listener once they run (their time is nobody's to collect), so every
// process whose command line holds `marks` is watched, by its pid, until it is gone; a zombie
// still shows its time. What a session spends in its last sampling interval may go uncounted.
class SessionCpu {
public:
    explicit SessionCpu(std::vector<std::string> marks)
        : m_marks(std::move(marks)), m_thread([this] {
              while (!m_stop) {
                  sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              sample();
          }) {}
    // Stops watching; the sessions' CPU seconds, those running when it started not counted.
    double Stop() {
        m_stop = true;
        m_thread.join();
        double total = 0;
        for (const auto& [pid, cpu] : m_seen)
            total += cpu.second - cpu.first;
        return total;
    }

private:
    void sample() {
        for (auto& [pid, cpu] : m_seen)
            cpu.second = std::max(cpu.second, pidCpuSeconds(pid));
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos || m_seen.count(pid))
                continue;
            std::ifstream cmdlineFile(entry.path() / "cmdline");
            const std::string cmdline((std::istreambuf_iterator<char>(cmdlineFile)),
                                      std::istreambuf_iterator<char>());
            if (!std::all_of(m_marks.begin(), m_marks.end(), [&](const std::string& mark) {
                    return cmdline.find(mark) != std::string::npos;
                }))
                continue;
            const double cpu = pidCpuSeconds(pid);
            // Processes already there at the start (the listener) count from then.
            m_seen[pid] = {m_first ? cpu : 0, cpu};
        }
        m_first = false;
    }

    std::vector<std::string> m_marks;
    std::map<std::string, std::pair<double, double>> m_seen; // pid: CPU seconds first, last
    bool m_first = true;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

void writeSource(const fs::path& path, std::size_t bytes) {
    std::vector<char> block(8 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 2654435761u) >> 13);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path.string());
    for (std::size_t done = 0; done < bytes;) {
        std::size_t n = std::min(block.size(), bytes - done);
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n))
            throw std::runtime_error("cannot write " + path.string());
        block[0]++; // no two blocks alike
        done += n;
    }
    ::fsync(fd);
    ::close(fd);
}

struct Result {
    double seconds = 0;
    double cpu = 0;
    long rssBeforeKiB = 0;
    long rssPeakKiB = 0;
    int progressEvents = 0;
    // The server's CPU time from the end of the transfer to its digest matching ours: reading
    // the file to hash it, which is the server's time, not the worker's. Its CPU time rather than
    // the time that passed, which would also hide the worker finishing its own hashing then.
    double serverDigestSeconds = 0;
    bool verified = false;
    // CPU seconds the server spent sending the file (not hashing it), when measured.
    double serverCpu = 0;
};

// The digest-offering server's process, told apart by its folder.
std::vector<std::string> g_serverMarks;

struct Login {
    std::string User = "bob";
    std::string Password = "secret";
};

Result runWorker(int port, const fs::path& into, bool keepAlive, const Login& login = {}) {
    tlv::TLoopDispatcher ui;
    tlv::TKeltroSiteDefinition d;
    d.SiteID = 1;
    d.FTPHost = "127.0.0.1";
    d.FTPPort = port;
    d.FTPUsername = login.User;
    d.FTPPassword = login.Password;
    d.FTPInitialDirectory.assign(1, '/'); // (GCC 12 warns wrongly on assigning "/")
    d.DownloadDirectory = into.string();
    d.FTPKeepAlive = keepAlive;

    Result result;
    std::vector<std::string> log; // what a site keeps of every event
    tlv::TFTPThread worker(ui, 1, false, std::vector<std::string>{"big.bin"});
    // Whether the transfer ended and the server's digest matched, and the server's CPU time at
    // each of these moments.
    bool transferEnd = false, digestMatched = false;
    double serverCpuAtEnd = 0, serverCpuAtMatch = 0;
    worker.OnProgress = [&](int32_t, int64_t done, int64_t size) {
        ++result.progressEvents;
        if (done == size && !transferEnd) {
            transferEnd = true;
            if (!g_serverMarks.empty()) {
                serverCpuAtEnd = processCpuSeconds(g_serverMarks);
                result.serverCpu = serverCpuAtEnd - result.serverCpu;
            }
        }
        log.push_back("Got download progress signal: " + std::to_string(done) + " / " +
                      std::to_string(size) + " bytes");
    };
    worker.OnLog = [&](const std::string& line) {
        if (line.find("matches the server's SHA-256 checksum") != std::string::npos) {
            digestMatched = true;
            if (!g_serverMarks.empty())
                serverCpuAtMatch = processCpuSeconds(g_serverMarks);
        }
        log.push_back(line);
    };
    bool failed = false;
    worker.OnFailure = [&](int32_t, const std::string& message) {
        failed = true;
        std::fprintf(stderr, "download failed: %s\n", message.c_str());
    };
    worker.LoadSiteDefinition(d);

    result.rssBeforeKiB = residentKiB();
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{result.rssBeforeKiB};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    if (!g_serverMarks.empty())
        result.serverCpu = processCpuSeconds(g_serverMarks);
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    worker.Start();
    ui.WaitFor([&] { return worker.Ended(); }, std::chrono::minutes(10));
    worker.Join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    sampling = false;
    sampler.join();
    result.rssPeakKiB = peak;
    if (failed)
        throw std::runtime_error("the worker's download failed");
    result.verified = transferEnd && digestMatched;
    if (result.verified)
        result.serverDigestSeconds = serverCpuAtMatch - serverCpuAtEnd;
    return result;
}

Result runCurl(int port, const fs::path& into, const Login& login = {}) {
    const std::string command = "curl -s -S -o '" + (into / "big.bin").string() + "' ftp://" +
                                login.User + ":" + login.Password +
                                "@127.0.0.1:" + std::to_string(port) + "/big.bin";
    const double serverBefore = g_serverMarks.empty() ? 0 : processCpuSeconds(g_serverMarks);
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("curl failed");
    Result result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    if (!g_serverMarks.empty())
        result.serverCpu = processCpuSeconds(g_serverMarks) - serverBefore;
    return result;
}

// Throughput in MiB/s of the runs: their median and their best. The machine may be shared, so
// the best run shows what the code can do and the median what it did; CPU time per GiB is the
// figure least disturbed by neighbours.
struct Summary {
    double median = 0;
    double best = 0;
    double cpuPerGiB = 0;
    double serverCpuPerGiB = 0;
    std::string runs;
};

// `withoutServerDigest`: the runs' times less the server's CPU time for its digest.
Summary summarise(const std::vector<Result>& results, double mib,
                  bool withoutServerDigest = false) {
    std::vector<double> speeds, cpu, serverCpu;
    Summary summary;
    for (const auto& r : results) {
        const double seconds = r.seconds - (withoutServerDigest ? r.serverDigestSeconds : 0);
        speeds.push_back(mib / seconds);
        cpu.push_back(r.cpu * 1024.0 / mib);
        serverCpu.push_back(r.serverCpu * 1024.0 / mib);
        summary.runs += ' ';
        summary.runs += std::to_string(static_cast<int>(mib / seconds));
    }
    std::sort(speeds.begin(), speeds.end());
    std::sort(cpu.begin(), cpu.end());
    summary.median = speeds[speeds.size() / 2];
    summary.best = speeds.back();
    summary.cpuPerGiB = cpu[cpu.size() / 2];
    std::sort(serverCpu.begin(), serverCpu.end());
    summary.serverCpuPerGiB = serverCpu[serverCpu.size() / 2];
    return summary;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t sizeMiB = 1024;
    int rounds = 5;
    fs::path base = fs::temp_directory_path();
    std::string set = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--size-mib")
            sizeMiB = std::strtoul(argv[i + 1], nullptr, 10);
        else if (arg == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--dir")
            base = argv[i + 1];
        else if (arg == "--set")
            set = argv[i + 1];
    }
    const bool plainSet = set == "all" || set == "plain";
    const bool verifiedSet = set == "all" || set == "verified";
    const bool fairSet = set == "all" || set == "fair";
    std::string pattern = (base / "tolvane-bench-ftp-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const fs::path work(pattern);
    int status = 0;
    try {
        const std::size_t bytes = sizeMiB << 20;
        fs::create_directories(work / "root");
        fs::create_directories(work / "into");
        writeSource(work / "root" / "big.bin", bytes);
        const double mib = static_cast<double>(sizeMiB);
        // Each run starts from a settled disk (the previous files removed and synced), and the
        // order rotates so that none always runs first.
        auto settle = [&] {
            fs::remove(work / "into" / "big.bin");
            fs::remove(work / "into" / "big.bin.sha256");
            ::sync();
        };
        auto checkSize = [&] {
            if (fs::file_size(work / "into" / "big.bin") != bytes)
                throw std::runtime_error("the worker's file has the wrong size");
        };
        bool fast = true;

        if (plainSet) {
            tlv::test::PyFtpServer server(work / "server", work / "root", "bob", "secret");
            std::vector<Result> curlRuns, workerRuns, keepAliveRuns;
            long rssBefore = 0, rssPeak = 0;
            int events = 0;
            for (int round = 0; round < rounds; ++round) {
                for (int slot = 0; slot < 3; ++slot) {
                    const int which = (slot + round) % 3;
                    if (which == 0) {
                        curlRuns.push_back(runCurl(server.Port(), work / "into"));
                        settle();
                        continue;
                    }
                    const bool keepAlive = which == 2;
                    Result r = runWorker(server.Port(), work / "into", keepAlive);
                    checkSize();
                    settle();
                    (keepAlive ? keepAliveRuns : workerRuns).push_back(r);
                    if (rssBefore == 0)
                        rssBefore = r.rssBeforeKiB;
                    rssPeak = std::max(rssPeak, r.rssPeakKiB);
                    events = r.progressEvents;
                }
            }

            const Summary curl = summarise(curlRuns, mib);
            const Summary worker = summarise(workerRuns, mib);
            const Summary keepAlive = summarise(keepAliveRuns, mib);
            std::printf("bench_ftp: %zu MiB from pyftpdlib on loopback to %s, %d rounds\n", sizeMiB,
                        work.c_str(), rounds);
            std::printf("  %-24s %8s %8s %12s   runs (MiB/s)\n", "", "median", "best", "CPU s/GiB");
            for (const auto& [name, sum] :
                 {std::pair{"curl", curl}, std::pair{"TFTPThread", worker},
                  std::pair{"TFTPThread, keep-alive", keepAlive}})
                std::printf("  %-24s %8.0f %8.0f %12.2f  %s\n", name, sum.median, sum.best,
                            sum.cpuPerGiB, sum.runs.c_str());
            std::printf("  worker / curl: median %.0f%%, best %.0f%%; with keep-alive: median "
                        "%.0f%%, best %.0f%%\n",
                        100 * worker.median / curl.median, 100 * worker.best / curl.best,
                        100 * keepAlive.median / curl.median, 100 * keepAlive.best / curl.best);
            std::printf("  progress events per file: %d\n", events);
            std::printf("  resident memory: %ld KiB before the first run, peak %ld KiB while "
                        "running (+%ld KiB)\n",
                        rssBefore, rssPeak, rssPeak - rssBefore);
            const bool met = worker.best >= 0.9 * curl.best && keepAlive.best >= 0.9 * curl.best;
            std::printf("  target (best run >= 90%% of curl's, both): %s\n",
                        met ? "met" : "MISSED");
            fast = fast && met;
        }

        if (verifiedSet) {
            // pyftpdlib again, without sendfile (its drops count every chunk), offering HASH
            // with SHA-256 current: the worker checks the file against the server's digest.
            tlv::test::DigestFtpServer server(work / "digest", work / "root", "bob", "secret",
                                              tlv::test::DigestFtpServer::Options{});
            g_serverMarks = {"digest_ftp.py", (work / "digest").string()};
            std::vector<Result> curlRuns, verifiedRuns;
            for (int round = 0; round < rounds; ++round) {
                for (int slot = 0; slot < 2; ++slot) {
                    if ((slot + round) % 2 == 0) {
                        curlRuns.push_back(runCurl(server.Port(), work / "into"));
                        settle();
                        continue;
                    }
                    Result r = runWorker(server.Port(), work / "into", false);
                    checkSize();
                    if (!r.verified)
                        throw std::runtime_error("the worker did not check the server's digest");
                    settle();
                    verifiedRuns.push_back(r);
                }
            }

            const Summary curl = summarise(curlRuns, mib);
            const Summary verified = summarise(verifiedRuns, mib, /*withoutServerDigest=*/true);
            const Summary withDigest = summarise(verifiedRuns, mib);
            std::vector<double> digestWaits;
            for (const Result& r : verifiedRuns)
                digestWaits.push_back(r.serverDigestSeconds);
            std::sort(digestWaits.begin(), digestWaits.end());
            std::printf("bench_ftp: %zu MiB from the digest-offering pyftpdlib (no sendfile), "
                        "the worker checking SHA-256, %d rounds\n"
                        "  (the worker's times without the server's digest computation; CPU "
                        "s/GiB: the client's and the server's)\n",
                        sizeMiB, rounds);
            std::printf("  %-32s %8s %8s %10s %10s   runs (MiB/s)\n", "", "median", "best",
                        "CPU s/GiB", "server's");
            for (const auto& [name, sum] :
                 {std::pair{"curl", curl}, std::pair{"TFTPThread, verified", verified},
                  std::pair{"  with the server's digest", withDigest}})
                std::printf("  %-32s %8.0f %8.0f %10.2f %10.2f  %s\n", name, sum.median, sum.best,
                            sum.cpuPerGiB, sum.serverCpuPerGiB, sum.runs.c_str());
            std::printf("  the server's digest of the file: median %.2f s of its CPU time\n",
                        digestWaits[digestWaits.size() / 2]);
            std::printf("  verified worker / curl: median %.0f%%, best %.0f%%\n",
                        100 * verified.median / curl.median, 100 * verified.best / curl.best);
            const bool met = verified.best >= curl.best;
            std::printf("  target (verified worker's best run, the server's digest time aside, "
                        ">= curl's best): %s\n",
                        met ? "met" : "MISSED");
            fast = fast && met;
        }
        if (fairSet && !tlv::test::VsftpdServer::CanRun()) {
            std::printf("bench_ftp: the run from vsftpd needs root and vsftpd; skipped\n");
        } else if (fairSet) {
            // vsftpd without TLS sends the file by sendfile: its CPU time is small, so the
            // clients' own costs decide. It offers no digest: the worker's SHA-256 of every byte
            // lands in the checksum list, which must name the file's.
            g_serverMarks.clear();
            tlv::test::VsftpdOptions options;
            options.Tls = false;
            tlv::test::VsftpdServer server(work / "vsftpd", options);
            const fs::path served = server.Root() / "big.bin";
            std::error_code linked;
            fs::create_hard_link(work / "root" / "big.bin", served, linked);
            if (linked)
                fs::copy_file(work / "root" / "big.bin", served);
            server.Share(served);
            tlv::Hasher hasher(tlv::TDigestAlgorithm::SHA256);
            {
                std::ifstream in(served, std::ios::binary);
                std::vector<char> block(1 << 20);
                while (in.read(block.data(), static_cast<std::streamsize>(block.size())) ||
                       in.gcount() > 0)
                    hasher.Update(block.data(), static_cast<std::size_t>(in.gcount()));
            }
            const std::string sha256 = hasher.FinishHex();
            const std::vector<std::string> marks = {"vsftpd", (work / "vsftpd").string()};
            const Login anonymous{"anonymous", "bench"};
            std::vector<Result> curlRuns, workerRuns;
            for (int round = 0; round < rounds; ++round) {
                for (int slot = 0; slot < 2; ++slot) {
                    SessionCpu sessions(marks);
                    Result r;
                    if ((slot + round) % 2 == 0) {
                        r = runCurl(server.Port(), work / "into", anonymous);
                    } else {
                        r = runWorker(server.Port(), work / "into", false, anonymous);
                        checkSize();
                        std::ifstream list(work / "into" / "big.bin.sha256");
                        std::string line;
                        std::getline(list, line);
                        if (line != sha256 + "  big.bin")
                            throw std::runtime_error("the worker's checksum list does not name "
                                                     "the file's SHA-256: " + line);
                    }
                    settle();
                    r.serverCpu = sessions.Stop();
                    ((slot + round) % 2 == 0 ? curlRuns : workerRuns).push_back(r);
                }
            }

            const Summary curl = summarise(curlRuns, mib);
            const Summary worker = summarise(workerRuns, mib);
            std::printf("bench_ftp: %zu MiB from vsftpd (plain FTP, sendfile) on loopback, the "
                        "worker hashing every byte (SHA-256), %d rounds\n"
                        "  (CPU s/GiB: the client's and the server's)\n",
                        sizeMiB, rounds);
            std::printf("  %-32s %8s %8s %10s %10s   runs (MiB/s)\n", "", "median", "best",
                        "CPU s/GiB", "server's");
            for (const auto& [name, sum] :
                 {std::pair{"curl", curl}, std::pair{"TFTPThread, SHA-256", worker}})
                std::printf("  %-32s %8.0f %8.0f %10.2f %10.2f  %s\n", name, sum.median, sum.best,
                            sum.cpuPerGiB, sum.serverCpuPerGiB, sum.runs.c_str());
            std::printf("  hashing worker / curl: median %.0f%%, best %.0f%%\n",
                        100 * worker.median / curl.median, 100 * worker.best / curl.best);
            const bool met = worker.best >= curl.best;
            std::printf("  target (hashing worker's best run >= curl's best): %s\n",
                        met ? "met" : "MISSED");
            fast = fast && met;
        }
        status = fast ? 0 : 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ftp: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
