// osc.cpp: the UDP socket, bundle unpacking, and liblo for the messages themselves.
#include "osc.hpp"

#include <arpa/inet.h>
#include <lo/lo.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ghtool {

namespace {

// Reads four bytes as a big-endian number: 00 00 00 14 gives 20.
uint32_t read_be32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Messages are appended to out in packet order, each bundle element in turn. A fault inside a
// bundle stops the rest of that bundle, but messages decoded before it stay in out.
void decode(const unsigned char *data, size_t size, std::vector<OscMessage> &out, std::vector<std::string> &faults,
            int depth) {
    auto fault = [&](const std::string &why) {
        faults.push_back("malformed OSC packet of " + std::to_string(size) + " bytes: " + why);
    };
    // The compare covers 8 bytes, so the NUL after "#bundle" must match too.
    if (size >= 8 && std::memcmp(data, "#bundle", 8) == 0) {
        // "#bundle\0", an 8-byte time tag, then elements: a 32-bit big-endian size and that many bytes.
        if (depth > 8)
            return fault("bundles nested deeper than 8");
        if (size < 16)
            return fault("a bundle without its time tag");
        // Elements begin after the 8-byte "#bundle" and the 8-byte time tag. The time tag is
        // skipped, not read.
        size_t at = 16;
        while (at < size) {
            if (size - at < 4)
                return fault("a bundle element cut short");
            const uint32_t n = read_be32(data + at);
            at += 4;
            // Writing the test as n > size - at avoids overflowing at + n. For a 36-byte bundle, n
            // = 16 read at 16 covers bytes 20..35, and at ends at 36.
            if (n == 0 || n % 4 != 0 || n > size - at)
                return fault("a bundle element of " + std::to_string(n) + " bytes");
            decode(data + at, n, out, faults, depth + 1);
            at += n;
        }
        return;
    }
    // These cheap checks refuse a packet before liblo sees it. An empty datagram lands here too.
    if (size == 0 || size % 4 != 0 || data[0] != '/')
        return fault("not an OSC message (an address starting with '/', a multiple of 4 bytes)");
    int result = 0;
    // liblo validates the whole message (address, type tags, argument sizes) and copies it.
    lo_message m = lo_message_deserialise(const_cast<unsigned char *>(data), size, &result);
    if (!m)
        return fault("liblo error " + std::to_string(result));
    OscMessage msg;
    // liblo accepted the message, so the address ends in a NUL inside the packet.
    msg.path = reinterpret_cast<const char *>(data); // validated: NUL-terminated within the packet
    const char *types = lo_message_get_types(m);
    lo_arg **argv = lo_message_get_argv(m);
    const int argc = lo_message_get_argc(m);
    for (int i = 0; i < argc; ++i) {
        OscArg a;
        a.type = types[i];
        // liblo's argument pointers point into the packed message: 4-byte aligned, while its
        // lo_arg union asks for 8. Read the bytes, never the union's members.
        const void *p = argv[i];
        auto get = [p](auto v) {
            std::memcpy(&v, p, sizeof v);
            return v;
        };
        switch (types[i]) {
        // An int64 above 2^53 loses precision as a double.
        case LO_INT32: a.kind = OscArg::Kind::Number; a.is_int = true; a.number = get(int32_t{}); break;
        case LO_INT64: a.kind = OscArg::Kind::Number; a.is_int = true; a.number = static_cast<double>(get(int64_t{})); break;
        case LO_FLOAT: a.kind = OscArg::Kind::Number; a.number = get(float{}); break;
        case LO_DOUBLE: a.kind = OscArg::Kind::Number; a.number = get(double{}); break;
        // True and false carry no bytes and become the whole numbers 1 and 0.
        case LO_TRUE: a.kind = OscArg::Kind::Number; a.is_int = true; a.number = 1; break;
        case LO_FALSE: a.kind = OscArg::Kind::Number; a.is_int = true; a.number = 0; break;
        case LO_STRING:
        case LO_SYMBOL: a.kind = OscArg::Kind::Text; a.text = static_cast<const char *>(p); break;
        // Any other type still takes a place in args, so later arguments keep their positions.
        default: a.kind = OscArg::Kind::Other; break;
        }
        msg.args.push_back(std::move(a));
    }
    // The liblo message is freed only after every argument has been read out of it.
    lo_message_free(m);
    out.push_back(std::move(msg));
}

} // namespace

void decode_osc_packet(const void *data, size_t size, std::vector<OscMessage> &out, std::vector<std::string> &faults) {
    decode(static_cast<const unsigned char *>(data), size, out, faults, 0);
}

// "[::1]:9000" gives host "::1". Without brackets the last colon splits, so "localhost:57120"
// works and "::1:9000" also gives host "::1". The port must be 1 to 65535 in at most five digits,
// so stol cannot overflow, and "0" and "99999" are refused.
bool split_host_port(const std::string &text, std::string &host, std::string &port) {
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = text.substr(0, colon);
    }
    port = text.substr(colon + 1);
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long p = std::stol(port);
    return p >= 1 && p <= 65535;
}

// Each address getaddrinfo offers is tried until one binds, and `why` keeps the last failure for
// the message. The socket is non-blocking, so receive() can drain it until recv fails.
OscServer::OscServer(const std::string &host, int port) : buf_(65536) {
    const std::string where = "grainhost: --osc " + std::to_string(port) + " on " + host + ": ";
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (e != 0)
        throw std::runtime_error(where + gai_strerror(e));
    std::string why = "no address";
    for (addrinfo *a = res; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
            why = std::strerror(errno);
            close(fd);
            continue;
        }
        fd_ = fd;
        break;
    }
    freeaddrinfo(res);
    if (fd_ < 0)
        throw std::runtime_error(where + why);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // getsockname gives the port actually bound, which differs from the one asked for when the
    // system chose it.
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

OscServer::~OscServer() {
    if (fd_ >= 0)
        close(fd_);
}

// Waits up to timeout_ms for the first packet, then reads up to max_packets without waiting. A
// single poll() error or timeout returns with nothing read.
void OscServer::receive(int timeout_ms, std::vector<OscMessage> &out, std::vector<std::string> &faults,
                        size_t max_packets) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return;
    for (size_t k = 0; k < max_packets; ++k) {
        ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
        // An empty datagram gives n = 0 and goes to decode, which records it as a fault.
        if (n < 0)
            return; // EAGAIN: nothing more now
        decode_osc_packet(buf_.data(), static_cast<size_t>(n), out, faults);
    }
}

// Only the address is kept; each send builds and frees its own message.
OscReply::OscReply(const std::string &host, const std::string &port) {
    lo_address a = lo_address_new(host.c_str(), port.c_str());
    if (!a)
        throw std::runtime_error("grainhost: --osc-reply " + host + ":" + port + ": cannot make the address");
    addr_ = a;
}

OscReply::~OscReply() {
    if (addr_)
        lo_address_free(static_cast<lo_address>(addr_));
}

// Longs go out as int32, floats as float and symbols as OSC strings, in the atoms' order.
void OscReply::send_atoms(const std::string &path, const grainhost::Atoms &atoms) {
    lo_message m = lo_message_new();
    for (auto &a : atoms) {
        switch (a.type) {
        case grainhost::Atom::Type::Long: lo_message_add_int32(m, a.l); break;
        case grainhost::Atom::Type::Float: lo_message_add_float(m, a.f); break;
        case grainhost::Atom::Type::Symbol: lo_message_add_string(m, a.s.c_str()); break;
        }
    }
    lo_send_message(static_cast<lo_address>(addr_), path.c_str(), m); // UDP: a lost reply is not an error
    lo_message_free(m);
}

void OscReply::send_text(const std::string &path, const std::string &text) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, text.c_str());
    lo_send_message(static_cast<lo_address>(addr_), path.c_str(), m);
    lo_message_free(m);
}

} // namespace ghtool
