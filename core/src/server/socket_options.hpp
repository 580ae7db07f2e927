#pragma once
// The socket options of the listener and of accepted connections, each
// chosen per system in one place.

#include <chrono>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace qorvex::server {

// TCP keep-alive on an accepted connection: a tablet that vanished without
// closing (Wi-Fi lost, tablet asleep) stops answering the probes, and its
// connection ends with an error like any dropped one.
struct KeepAlive {
    std::chrono::seconds idle{15};     // quiet time before the first probe
    std::chrono::seconds interval{5};  // between unanswered probes
    int probes = 3;                    // unanswered probes that end the connection
};

// Turns keep-alive on with these times. Where the system has it, data sent
// and not acknowledged for as long as the probes would take ends the
// connection too: keep-alive probes only run on a connection with nothing in
// flight, and a status frame sent to a vanished tablet would otherwise keep
// its connection for the system's retransmission limit (a quarter of an hour
// on Linux). Failures are left alone: the connection works without them.
void set_keep_alive(asio::ip::tcp::socket& socket, const KeepAlive& keep_alive);

// Lets the listener bind its port while a closed connection of an earlier run
// still waits out TIME_WAIT. On POSIX systems that is all SO_REUSEADDR does:
// a port that another socket listens on still fails with "address in use".
// On Windows the option would let another program take a port in use, so
// nothing is set there and a restart may have to wait.
std::error_code allow_bind_past_time_wait(asio::ip::tcp::acceptor& listener);

}  // namespace qorvex::server
