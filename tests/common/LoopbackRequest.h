// One request on a TCP connection of its own to a server on 127.0.0.1, as a
// run-control script makes it: what came back until the server closed the
// connection.
//
// Header-only: the benchmarks build it as well as the tests.
#ifndef BRISKO_TESTS_COMMON_LOOPBACK_REQUEST_H
#define BRISKO_TESTS_COMMON_LOOPBACK_REQUEST_H

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace loopback {

// The head of a SOAP request as a run-control script posts it, its body
// framed as `framing` says ("Content-Length: 120", say), to `target`.
inline std::string soap_head(const std::string& framing, const std::string& target = "/")
{
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n" +
           framing + "\r\n\r\n";
}

// A SOAP request as a run-control script posts it, around the envelope.
inline std::string soap_post(const std::string& envelope)
{
    return soap_head("Content-Length: " + std::to_string(envelope.size())) + envelope;
}

// A connection to the server on 127.0.0.1, each send and receive on it
// bounded to 5 s; -1 when there is none, and `failure` (if given) says why:
// "no socket" or "no connection".
inline int connect_to(int port, std::string* failure = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (failure)
            *failure = "no socket";
        return -1;
    }
    const timeval step{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        if (failure)
            *failure = "no connection";
        return -1;
    }
    return fd;
}

// The reply, read until the server closes the connection, up to `limit`
// bytes, each step within 5 s. When nothing came back, `failure` (if given)
// says how far it got: "no socket", "no connection" or "no reply".
inline std::string request(int port, const std::string& text, std::size_t limit, std::string* failure = nullptr)
{
    const int fd = connect_to(port, failure);
    if (fd < 0)
        return {};
    std::string reply;
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buf[4096];
        ssize_t n;
        while (reply.size() < limit && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (reply.empty() && failure)
        *failure = "no reply";
    return reply;
}

} // namespace loopback

#endif
