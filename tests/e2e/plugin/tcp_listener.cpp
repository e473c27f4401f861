// SPDX-License-Identifier: BSD-3-Clause
// tcp-listener ADDR PORT: listens on ADDR:PORT and prints one line per
// connection it accepts ("connection: " and the first line the peer sent,
// read for at most a second), so that a scenario can show that nothing
// reached a host. Prints "tcp-listener ready" once it listens; runs until
// it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: tcp-listener ADDR PORT\n");
        return 2;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1 || fd < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        perror("tcp-listener");
        return 1;
    }
    printf("tcp-listener ready\n");
    fflush(stdout);
    for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            continue;
        std::string line;
        char ch;
        pollfd p{c, POLLIN, 0};
        while (line.size() < 200 && poll(&p, 1, 1000) > 0 && read(c, &ch, 1) == 1 && ch != '\n')
            line += ch >= 0x20 && ch < 0x7f ? ch : '?';
        printf("connection: %s\n", line.c_str());
        fflush(stdout);
        close(c);
    }
}
