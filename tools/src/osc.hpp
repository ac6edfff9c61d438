// osc.hpp: Open Sound Control for grainhost play: a UDP port that receives messages (bundles are
// unpacked, their time tags ignored) and an address that replies go to. liblo decodes and encodes
// the messages; the socket is our own so that it can be bound to one address (loopback unless asked).
// Message thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "grainhost/host.hpp"

namespace ghtool {

// One argument of a received message: numbers (int32, int64, float, double, true/false) as
// `number` with `is_int` for the integer types, strings and symbols as `text`.
struct OscArg {
    enum class Kind { Number, Text, Other };
    Kind kind = Kind::Other;
    bool is_int = false;
    double number = 0.0;
    std::string text;
    char type = 0; // the OSC type tag
};

struct OscMessage {
    std::string path;
    std::vector<OscArg> args;
};

// Splits one datagram into its messages. A malformed packet (or bundle element) adds a line to
// `faults` ("malformed OSC packet of N bytes: REASON") and nothing else.
void decode_osc_packet(const void *data, size_t size, std::vector<OscMessage> &out, std::vector<std::string> &faults);

// "HOST:PORT" (host may be a name, an IPv4 address or [IPv6]); false when it does not split so.
bool split_host_port(const std::string &text, std::string &host, std::string &port);

class OscServer {
public:
    // Binds a UDP socket to host:port (host "127.0.0.1" by default in play). Throws
    // std::runtime_error "grainhost: --osc PORT: REASON".
    OscServer(const std::string &host, int port);
    ~OscServer();
    OscServer(const OscServer &) = delete;
    OscServer &operator=(const OscServer &) = delete;

    int port() const { return port_; }
    // Waits up to timeout_ms for datagrams, then reads every one that is there (at most
    // max_packets): their messages to `out`, malformed ones to `faults`.
    void receive(int timeout_ms, std::vector<OscMessage> &out, std::vector<std::string> &faults,
                 size_t max_packets = 256);

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<unsigned char> buf_;
};

class OscReply {
public:
    // Throws std::runtime_error when host:port cannot be resolved.
    OscReply(const std::string &host, const std::string &port);
    ~OscReply();
    OscReply(const OscReply &) = delete;
    OscReply &operator=(const OscReply &) = delete;

    void send_atoms(const std::string &path, const grainhost::Atoms &atoms); // longs as i, floats f, symbols s
    void send_text(const std::string &path, const std::string &text);

private:
    void *addr_ = nullptr;
};

} // namespace ghtool
