/*
 * Serves accepted connections request by request, with a time limit on each exchange and a cap on
 * how many connections of one client address are in service. process_and_close_socket admits a
 * socket, parks it in its address's queue or refuses it; serve then runs the keep-alive loop and
 * wraps the socket in a new DeadlineStream for each request. When a connection ends, serve passes
 * its place to the next parked socket through the library's task queue. lock_ guards the counts
 * and queues in addresses_ and is not held while requests are processed.
 */
#include "guarded_server.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Gives the numeric address and port of the peer or of the local end. A failed call or another
// address family gives an empty address and port 0.
std::pair<std::string, int> address_of(int sock, bool peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* raw = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(sock, raw, &len) : ::getsockname(sock, raw, &len)) != 0) {
        return {"", 0};
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
        return {text.data(), ntohs(in->sin_port)};
    }
    if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
        return {text.data(), ntohs(in6->sin6_port)};
    }
    return {"", 0};
}

// Waits until the socket is ready for `events`, for at most `limit` and never past `deadline`.
bool ready(int sock, short events, std::chrono::microseconds limit, Clock::time_point deadline) {
    // Both bounds are cut to whole milliseconds, as poll takes them, and the smaller one wins: a 5
    // s limit with 1200 ms left waits 1200 ms. A negative result means the deadline has passed, so
    // the socket is not polled.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(limit), left);
    if (wait < 0ms) {
        return false;
    }
    pollfd fd{sock, events, 0};
    int r = 0;
    do {
        r = ::poll(&fd, 1, static_cast<int>(wait.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// One request's exchange on a socket: the library's per-read and per-write time-outs, and one
// deadline for the whole request and one for the whole answer.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int sock, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout,
                   std::chrono::seconds deadline)
        : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout), deadline_(deadline),
          read_until_(Clock::now() + deadline) {}

    bool is_readable() const override {
        // Bytes already in buffer_ count as readable; polling the socket alone would wait for data
        // that has been received.
        return begin_ < end_ || ready(sock_, POLLIN, read_timeout_, read_until_);
    }
    bool is_writable() const override {
        return ready(sock_, POLLOUT, write_timeout_, write_until_.value_or(Clock::now() + deadline_));
    }
    ssize_t read(char* ptr, size_t size) override {
        // The socket is read only when the buffer is used up, so many small reads share one recv.
        // Its 0 (peer closed) and -1 (error) are passed on, and a time-out also gives -1.
        if (begin_ == end_) {
            if (!is_readable()) {
                return -1;
            }
            const auto got = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
            if (got <= 0) {
                return got;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const auto n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        // The answer's deadline starts at the first write, so the time a handler spends preparing
        // the answer does not count against it.
        if (!write_until_) {
            write_until_ = Clock::now() + deadline_;
        }
        if (!is_writable()) {
            return -1;
        }
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        std::tie(ip, port) = address_of(sock_, true);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        std::tie(ip, port) = address_of(sock_, false);
    }
    int socket() const override { return sock_; }

private:
    int sock_;
    std::chrono::microseconds read_timeout_, write_timeout_;
    std::chrono::seconds deadline_;
    Clock::time_point read_until_;
    std::optional<Clock::time_point> write_until_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0, end_ = 0;
};

void close_socket(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

} // namespace

GuardedServer::GuardedServer(Limits limits) : limits_(limits) {
    new_task_queue = [this] {
        auto pool = std::make_unique<httplib::ThreadPool>(static_cast<std::size_t>(limits_.workers));
        // Kept so that serve can queue parked connections; this pointer does not own the pool.
        queue_ = pool.get();
        return pool.release(); // the library owns its task queue
    };
}

bool GuardedServer::process_and_close_socket(int sock) {
    // The port is left out, so connections from different ports of one client share one slot.
    const auto address = address_of(sock, true).first;
    {
        std::lock_guard guard(lock_);
        auto& slot = addresses_[address];
        if (slot.serving >= limits_.per_address) {
            if (slot.waiting.size() < static_cast<std::size_t>(limits_.waiting_per_address)) {
                slot.waiting.push_back(sock); // served when one of its address ends
                return true;
            }
            constexpr std::string_view body =
                R"({"ok":false,"error":"too_many_connections","message":"too many connections from this address"})";
            // lock_ is still held here, so the send must not block: a client that does not read
            // would hold up the admission of every other connection.
            const auto busy =
                fmt::format("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                            "Retry-After: 1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                            body.size(), body);
            (void)::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close_socket(sock);
            return false;
        }
        ++slot.serving;
    }
    // Runs after the guard is gone, because serve takes lock_ itself and the mutex is not
    // recursive.
    serve(sock, address);
    return true;
}

bool GuardedServer::others_waiting(const std::string& address) {
    std::lock_guard guard(lock_);
    const auto it = addresses_.find(address);
    return it != addresses_.end() && !it->second.waiting.empty();
}

// Until the next request's first byte: the read time-out for the first request, the keep-alive
// time-out for the next ones (given up as soon as others of the address wait, or on stop).
bool GuardedServer::wait_for_request(int sock, const std::string& address, bool first) {
    const auto limit =
        first ? std::chrono::seconds(read_timeout_sec_) : std::chrono::seconds(keep_alive_timeout_sec_);
    const auto until = Clock::now() + limit;
    while (svr_sock_ != INVALID_SOCKET && Clock::now() < until) {
        if (!first && others_waiting(address)) {
            return false;
        }
        // The wait is cut into slices of 50 ms so that a stop or a newly parked connection is
        // noticed soon, not after the whole time-out.
        pollfd fd{sock, POLLIN, 0};
        const int r = ::poll(&fd, 1, 50);
        if (r > 0) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

void GuardedServer::serve(int sock, const std::string& address) {
    const std::chrono::microseconds read_timeout(read_timeout_sec_ * 1000000 + read_timeout_usec_);
    const std::chrono::microseconds write_timeout(write_timeout_sec_ * 1000000 + write_timeout_usec_);
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!wait_for_request(sock, address, left == keep_alive_max_count_)) {
            break;
        }
        DeadlineStream stream(sock, read_timeout, write_timeout, limits_.request_deadline);
        // Decided before the request is processed, so that the answer itself can tell the client
        // that the connection closes.
        const bool close = left == 1 || others_waiting(address);
        bool closed = false;
        if (!process_request(stream, close, closed, nullptr) || closed || close) {
            break;
        }
    }
    close_socket(sock);

    // Hand this connection's place to the next one of its address, if any waits.
    int next = -1;
    {
        std::lock_guard guard(lock_);
        auto& slot = addresses_[address];
        // With a socket waiting, the place changes hands and `serving` stays as it is: 8 served
        // and 3 waiting become 8 and 2. Otherwise the count drops, and an address at zero is
        // erased so the map does not keep past clients.
        if (slot.waiting.empty()) {
            if (--slot.serving == 0) {
                addresses_.erase(address);
            }
        } else {
            next = slot.waiting.front();
            slot.waiting.pop_front();
        }
    }
    if (next >= 0) {
        // The address is captured by value because the caller's string is gone by the time the
        // task runs.
        queue_->enqueue([this, next, address] { serve(next, address); });
    }
}

} // namespace tolvane::service
