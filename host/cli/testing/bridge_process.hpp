/*
 * Starts the bridge executable with its standard input and output joined to two pipes and
 * exchanges lines with it. Sending writes straight to the child, while reading goes through a
 * buffer that keeps whatever arrived beyond the current line. Closing the child's input is the
 * signal to end, after which the child is waited for and its exit status kept. Failures while
 * starting, writing or reading are thrown as exceptions.
 */
#pragma once

// Test and benchmark helper: runs the headless `tolvane-bridge` executable as a child process and
// talks to it over pipes, one JSON object per line each way.

#include "common/json.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tolvane::testing {

class BridgeProcess {
public:
    BridgeProcess(const std::string& executable, const std::vector<std::string>& arguments) {
        // This holds for the whole process. A write to a dead child then fails with an error,
        // which is thrown as an exception.
        std::signal(SIGPIPE, SIG_IGN); // a child that died must not kill the caller on write
        int to_child[2];
        int from_child[2];
        // Close-on-exec keeps the child from inheriting the pipes' original descriptors. If it
        // held the write end of its own input, it would never see that input end.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        // Owns the strings that the pointer list below refers to, so it must be complete before
        // the pointers are taken and must live until the spawn.
        std::vector<std::string> args{executable};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Returns the error code itself instead of setting errno, which is why the message below
        // is built from it.
        int rc = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
        }
    }
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;
    // Ends the child before closing its output, so no process is left behind even if the caller
    // never finished it.
    ~BridgeProcess() {
        finish();
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    void send_line(const std::string& line) { send_raw(line + "\n"); }

    // Writes `data` as it is (no newline added).
    void send_raw(const std::string& data) {
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            // A pipe may accept only part of the data, so the loop goes on from where the last
            // write stopped.
            ssize_t n = ::write(input_, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw std::runtime_error("write to tolvane-bridge failed");
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    // One reply line (without its newline); throws when the process closed its output.
    std::string read_line() {
        for (;;) {
            // Looks first at what is already buffered, as one read can bring several lines. The
            // search starts where the last one ended, so a long line is not scanned anew after
            // each read.
            if (auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buffer_.size();
            char chunk[65536];
            ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw std::runtime_error("tolvane-bridge closed its output");
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Takes the next line as the answer without comparing ids, so no other reply may be pending
    // when this is called.
    Json call(const std::string& op, const Json& args) {
        Json request = {{"id", ++next_id_}, {"op", op}, {"args", args}};
        send_line(request.dump());
        return Json::parse(read_line());
    }

    // Closes the child's input and waits for it; returns its exit status (-1 when it did not exit).
    int finish() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        // The process is waited for once; later calls skip this and return the stored status.
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exit_status_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    // The buffer holds no newline before this offset.
    std::size_t scanned_ = 0;
    long long next_id_ = 0;
    int exit_status_ = -1;
};

} // namespace tolvane::testing
