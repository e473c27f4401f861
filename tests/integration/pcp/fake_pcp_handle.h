/* SPDX-License-Identifier: BSD-3-Clause */
// Test-side handle on a fake-pcp process in the gateway namespace of
// tests/netns/netns-run ($NT_GW_EXEC, program $NT_FAKE_PCP): started with
// its own control socket and record file, commanded, read, ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a fake PCP server as a child process and lets a test steer it and read back what it saw.
// The constructor makes a private directory for the control socket and the record file, spawns the
// program through the namespace command and returns once it has printed "ready". Each command then
// uses a connection of its own, and the record is read again from the start on each request, so
// both work repeatedly while the server runs. The destructor ends the process and removes the
// directory.
extern char **environ;

// One datagram the fake received.
struct Received {
    long long ms;       // since the fake's start
    std::string source; // "ip:port"
    std::vector<uint8_t> bytes;
};

class FakePcp {
public:
    // Asked before construction: the constructor builds strings from both variables and needs them
    // set.
    static bool available() { return getenv("NT_GW_EXEC") && getenv("NT_FAKE_PCP"); }

    explicit FakePcp(const std::vector<std::string> &extra = {})
    {
        char tmpl[] = "/tmp/nt-fake-pcp-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        control_ = dir_ + "/control";
        record_ = dir_ + "/record";
        std::vector<std::string> args;
        // Split at whitespace only, so the variable can hold a command with arguments, but quotes
        // mean nothing.
        std::istringstream words(getenv("NT_GW_EXEC"));
        for (std::string w; words >> w;)
            args.push_back(w);
        args.push_back(getenv("NT_FAKE_PCP"));
        for (const char *a : {"--address", getenv("NT_GW_IP") ? getenv("NT_GW_IP") : "198.18.0.1"})
            args.push_back(a);
        args.insert(args.end(), {"--control", control_, "--record", record_});
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers lead into the strings of args, which must not change until the spawn.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 lacks
        // the flag and becomes its stdout.
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn fake-pcp");
        posix_spawn_file_actions_destroy(&fa);
        // With this write end still open, a child that died early would give no end of file, and
        // the poll would run its full time.
        close(out[1]);
        std::string line;
        pollfd p = {out[0], POLLIN, 0};
        char c;
        // The 10 s limit is for each byte; end of file or a timeout leaves a partial line, which
        // fails the check below.
        while (poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        if (line != "ready")
            throw std::runtime_error("fake-pcp did not start");
    }

    ~FakePcp()
    {
        if (pid_ > 0) {
            command("quit");
            // 50 tries of 20 ms give the child about a second to leave by itself before SIGKILL.
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(20000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        // Both files go first, as rmdir removes only an empty directory.
        unlink(record_.c_str());
        unlink(control_.c_str());
        rmdir(dir_.c_str());
    }
    FakePcp(const FakePcp &) = delete;
    FakePcp &operator=(const FakePcp &) = delete;

    std::string command(const std::string &line)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", control_.c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            if (fd >= 0)
                close(fd);
            return "error: no control socket";
        }
        std::string l = line + "\n";
        if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
            close(fd);
            return "error: write";
        }
        std::string answer;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
            answer += c;
        close(fd);
        return answer;
    }

    std::vector<Received> received() const
    {
        std::vector<Received> out;
        std::ifstream f(record_);
        for (std::string line; std::getline(f, line);) {
            std::istringstream in(line);
            Received r;
            std::string hex;
            in >> r.ms >> r.source >> hex;
            // Two digits make a byte: "0201" gives 2 and 1. An odd last digit is ignored.
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                r.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            out.push_back(r);
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    std::string dir_, control_, record_;
};
