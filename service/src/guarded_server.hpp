#pragma once

#include <chrono>
#include <deque>
#include <httplib.h>
#include <map>
#include <mutex>
#include <string>

namespace tolvane::service {

// cpp-httplib's server with the limits a hostile client needs, on the connections it accepts:
//   - each request must arrive whole (line, headers and body) within `request_deadline` of its
//     first byte, and its answer must be taken within as long again: the library's own time-outs
//     are per read, so a client sending one byte every few seconds would hold a worker for ever;
//   - at most `per_address` connections of one client address are served at a time; more wait
//     their turn without holding a worker (up to `waiting_per_address`, then 503), and a served
//     connection stops keeping itself alive while others of its address wait.
class GuardedServer : public httplib::Server {
public:
    struct Limits {
        int workers = 16;
        int per_address = 8;
        int waiting_per_address = 1024;
        std::chrono::seconds request_deadline{30};
    };
    explicit GuardedServer(Limits limits);

private:
    struct Address {
        int serving = 0;
        std::deque<int> waiting;
    };
    bool process_and_close_socket(int sock) override;
    void serve(int sock, const std::string& address);
    bool others_waiting(const std::string& address);
    bool wait_for_request(int sock, const std::string& address, bool first);

    Limits limits_;
    httplib::TaskQueue* queue_ = nullptr; // owned by the library while it listens
    std::mutex lock_;
    std::map<std::string, Address> addresses_;
};

} // namespace tolvane::service
