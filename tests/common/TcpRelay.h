#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tlv::test {

// A TCP relay on 127.0.0.1 in front of a loopback server: forwards both ways and, on cue, cuts
// or freezes the connections once the server sent a number of bytes more, the way a network
// breaks under a client that knows nothing of it. One thread; every wait ends with the relay.
class TcpRelay {
public:
    explicit TcpRelay(int targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int Port() const { return m_port; }

    // After `bytes` more from the server to the clients, every connection is closed (now and
    // later ones, until Forward).
    void CutAfter(int64_t bytes);
    // After `bytes` more from the server to the clients, nothing passes any more either way,
    // and the connections stay open.
    void StallAfter(int64_t bytes);
    // Passes everything again (stalled bytes included) and cuts nothing.
    void Forward();

    // Bytes passed from the server to the clients so far.
    int64_t ServerBytes() const { return m_serverBytes.load(); }
    // Whether the relay holds bytes back now after StallAfter.
    bool Stalled() const;

private:
    enum class Mode { Forward, Cut, Stall };
    struct Pair {
        int client = -1;
        int server = -1;
    };

    void run();
    void closePair(Pair& pair);

    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_mutex;
    Mode m_mode = Mode::Forward;
    int64_t m_budget = 0; // bytes the server may still send before the cut or stall
    bool m_stalled = false;
    bool m_quit = false;
    std::atomic<int64_t> m_serverBytes{0};
    int m_targetPort;
    std::vector<Pair> m_pairs; // relay thread only
    std::thread m_thread;
};

} // namespace tlv::test
