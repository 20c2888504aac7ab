// pipeline-bench-server: the one HTTP server of the install benchmark. It answers what the
// launcher asks during an install (status, version, manifest, POST /files and GET /files/{id}) and
// plain GETs of the same files by path under /game/ for the download tools it is compared with.
//
//   pipeline-bench-server --root DIR --index FILE --manifest FILE [--version V] [--port N]
//
// DIR holds the game's files; FILE lists one file per line as "uuid<TAB>sha1<TAB>relative path";
// the manifest file is served as it is. GET /_stats answers {"bytes": file body bytes sent,
// "requests": requests answered} so that a run can tell how much it downloaded. Binds 127.0.0.1 (port 0: a free port
// chosen by the system), prints the port on standard output once it listens, and serves until it is killed.
//
// One thread per connection, HTTP/1.1 keep-alive, file bodies with sendfile(2): with ten
// connections the copy stays in the kernel and the server is not what limits a client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace {

// Tested before each read, so the buffer can pass this limit by up to one ReadChunk: 65,536 +
// 16,384 = 81,920 bytes.
constexpr std::size_t MaxHeadBytes = 64 * 1024;
constexpr std::size_t MaxBodyBytes = 64 * 1024;
constexpr std::size_t ReadChunk = 16 * 1024;
// 1 GiB, below the most that one Linux sendfile call transfers; a larger file takes several calls.
constexpr std::size_t SendfileChunk = std::size_t{1} << 30;
constexpr int ListenBacklog = 1024;

// Filled by main before the first connection is accepted and only read after that, which is why
// the connection threads share it without a lock.
struct Settings {
    std::string root;
    std::string manifest;
    std::string version = "1.0.0";
    std::uint16_t port = 0;
    // uuid and "uuid__sha1" → path relative to the root.
    std::unordered_map<std::string, std::string> by_id;
};

// Points at main's local object and must be set before a connection thread starts, since the
// handlers use it without a null test.
const Settings* settings = nullptr;
// File body bytes sent and requests answered, for GET /_stats.
std::atomic<std::uint64_t> file_bytes_sent{0};
std::atomic<std::uint64_t> requests_answered{0};

// Repeats until the whole text is handed over, as send may take only a part. MSG_NOSIGNAL makes a
// vanished client a plain false instead of a SIGPIPE; after false the connection cannot be used
// for another answer.
bool send_all(int fd, std::string_view data, int flags = 0) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 416:
            return "Range Not Satisfiable";
        default:
            return "Internal Server Error";
    }
}

// `extra` must consist of complete header lines, each with its own CRLF, because it is inserted
// unchanged before the Connection line. The length has to match the body exactly: on a kept
// connection it is all that tells the client where the next response begins.
std::string head_text(int status, std::string_view content_type, std::uint64_t length, bool keep_alive,
                      std::string_view extra = {}) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    h += "Content-Type: " + std::string(content_type) + "\r\n";
    h += "Content-Length: " + std::to_string(length) + "\r\n";
    h += extra;
    h += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    h += "\r\n";
    return h;
}

bool send_text(int fd, int status, std::string_view content_type, std::string_view body, bool keep_alive,
               bool head_only) {
    // The length is that of the full body even for HEAD, which announces what a GET would send.
    const std::string h = head_text(status, content_type, body.size(), keep_alive);
    if (head_only)
        return send_all(fd, h);
    // Joined into one send, so that with TCP_NODELAY set a short answer does not leave as a
    // separate head and body.
    return send_all(fd, h + std::string(body));
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter as well: tolower is undefined for negative char values.
bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Percent-decoding of a path; nullopt for a malformed escape or a NUL byte.
std::optional<std::string> decode_path(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must lie inside the text, so "%4" at the end is malformed. As they are known
        // to be hex digits here, stoi cannot throw.
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return std::nullopt;
        const char c = static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        if (c == '\0')
            return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

// A relative path that stays below the root: no empty, "." or ".." component.
bool is_contained(std::string_view rel) {
    if (rel.empty() || rel.front() == '/')
        return false;
    std::size_t start = 0;
    // The "<=" lets the loop see the empty component after a trailing slash: for "a/" the second
    // pass starts at 2, equal to the size, and rejects the path. For "a/b" the start goes 0, 2, 4
    // and the loop ends.
    while (start <= rel.size()) {
        const auto end = std::min(rel.find('/', start), rel.size());
        const auto part = rel.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

struct Range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// One "bytes=" range against a file of `size` bytes: nullopt when the header asks for no range we
// serve (the whole file goes out), an empty range when it cannot be satisfied.
std::optional<std::optional<Range>> parse_range(std::string_view header, std::uint64_t size) {
    header = trim(header);
    // A list of several ranges is not split up; it gets the whole file with status 200.
    if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos)
        return std::nullopt;
    const auto byte_range = header.substr(6);
    const auto dash = byte_range.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string a(trim(byte_range.substr(0, dash)));
    const std::string b(trim(byte_range.substr(dash + 1)));
    try {
        // No first number means the last n bytes: "-500" of 2,000 bytes gives 1500 to 1999. The
        // min keeps the subtraction from wrapping when n is larger than the file, which then goes
        // out whole, as a 206.
        if (a.empty()) {
            if (b.empty())
                return std::nullopt;
            const std::uint64_t n = std::stoull(b);
            if (n == 0 || size == 0)
                return std::optional<Range>{};
            return std::optional<Range>{Range{size - std::min(n, size), size - 1}};
        }
        const std::uint64_t first = std::stoull(a);
        // This also catches an empty file, so that size - 1 below cannot wrap around.
        if (first >= size)
            return std::optional<Range>{};
        // An open or too distant end stops at the last byte: "100-" and "100-5000" of 2,000 bytes
        // both give 100 to 1999.
        const std::uint64_t last = b.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(b), size - 1);
        if (last < first)
            return std::nullopt;
        return std::optional<Range>{Range{first, last}};
    } catch (const std::exception&) {
        // stoull throws on text that is not a number and on one too large for its type; either way
        // the header is ignored and the whole file is sent.
        return std::nullopt;
    }
}

// Sends the file, or one range of it, and returns false when the connection can no longer be used;
// a 404 or 416 that went out still counts as success. `rel` is joined to the root unchecked, so
// callers must pass only contained paths: main filters those of the index, and answer tests those
// under /game/.
bool send_file(int fd, const std::string& rel, std::optional<std::string_view> range_header, bool keep_alive,
               bool head_only, std::string_view content_type = "application/octet-stream") {
    const std::string path = settings->root + "/" + rel;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return send_text(fd, 404, "text/plain", "not found\n", keep_alive, head_only);
    struct stat st {};
    // Opening a directory for reading succeeds, so it is turned away here by its type.
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(file);
        return send_text(fd, 404, "text/plain", "not found\n", keep_alive, head_only);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t first = 0;
    std::uint64_t length = size;
    std::string head;
    // The outer optional says whether a range applies at all, the inner one whether it can be
    // satisfied. Without a header, or with one that is ignored, the else branch sends everything.
    if (auto r = range_header ? parse_range(*range_header, size) : std::nullopt) {
        if (!*r) {
            ::close(file);
            return send_all(fd, head_text(416, "text/plain", 0, keep_alive,
                                          "Content-Range: bytes */" + std::to_string(size) + "\r\n"));
        }
        first = (*r)->first;
        // Both ends are inclusive, hence the + 1: 100 to 1999 is 1,900 bytes.
        length = (*r)->last - first + 1;
        head = head_text(206, content_type, length, keep_alive,
                         "Accept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                             std::to_string((*r)->last) + "/" + std::to_string(size) + "\r\n");
    } else {
        head = head_text(200, content_type, size, keep_alive, "Accept-Ranges: bytes\r\n");
    }
    // MSG_MORE holds the head back so that it leaves together with the first file bytes. It is
    // left out when no body follows, or the kernel would delay the head while waiting for more.
    bool ok = send_all(fd, head, head_only || length == 0 ? 0 : MSG_MORE);
    if (ok && !head_only) {
        off_t offset = static_cast<off_t>(first);
        std::uint64_t left = length;
        while (left > 0) {
            // sendfile advances `offset` itself, so only the remaining count is kept here.
            const ssize_t n = ::sendfile(fd, file, &offset, std::min<std::uint64_t>(left, SendfileChunk));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file became shorter after fstat. The promised length can no longer be
            // met, so the connection has to close; otherwise the client would take the next
            // response for the rest of this body.
            if (n <= 0) {
                ok = false;
                break;
            }
            left -= static_cast<std::uint64_t>(n);
            // Counted piece by piece, so a transfer that breaks off still adds what the socket
            // accepted.
            file_bytes_sent += static_cast<std::uint64_t>(n);
        }
    }
    ::close(file);
    return ok;
}

// The pointer leads into the map and stays valid because the map does not change once the server
// is running.
const std::string* find_id(std::string_view id) {
    const auto it = settings->by_id.find(std::string(id));
    return it == settings->by_id.end() ? nullptr : &it->second;
}

struct Request {
    std::string method;
    std::string target;
    bool keep_alive = true;
    std::optional<std::string> range;
    std::string body;
};

// Answers one request; false when the connection must close.
bool answer(int fd, const Request& r) {
    // HEAD takes the same branches as GET, with the body left out by the send functions.
    const bool head_only = r.method == "HEAD";
    const bool get = r.method == "GET" || head_only;
    std::string_view path = r.target;
    if (const auto q = path.find('?'); q != std::string_view::npos)
        path = path.substr(0, q);
    bool sent = false;
    // Counted before the answer is built, so /_stats includes its own request. Requests refused
    // while they are still being read, with 400 or 413, do not get here.
    ++requests_answered;
    if (get && path == "/_stats") {
        const nlohmann::json body = {{"bytes", file_bytes_sent.load()}, {"requests", requests_answered.load()}};
        sent = send_text(fd, 200, "application/json", body.dump(), r.keep_alive, head_only);
    } else if (get && path == "/status") {
        sent = send_text(fd, 200, "application/json", R"({"status":"online"})", r.keep_alive, head_only);
    } else if (get && path.starts_with("/manifest/") && path.ends_with("/latest/")) {
        // The part of the path between the prefix and "/latest/" is not looked at. The file is
        // read anew for each request, so a changed manifest shows without a restart, and its bytes
        // are not added to file_bytes_sent.
        const std::string rel = settings->manifest;
        const int file = ::open(rel.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            sent = send_text(fd, 404, "text/plain", "no manifest\n", r.keep_alive, head_only);
        } else {
            std::string text;
            char buf[ReadChunk];
            ssize_t n;
            while ((n = ::read(file, buf, sizeof buf)) > 0)
                text.append(buf, static_cast<std::size_t>(n));
            ::close(file);
            sent = send_text(fd, 200, "application/json", text, r.keep_alive, head_only);
        }
    } else if (get && path.starts_with("/version/")) {
        const nlohmann::json body = {{"version", settings->version}};
        sent = send_text(fd, 200, "application/json", body.dump(), r.keep_alive, head_only);
    } else if (r.method == "POST" && path == "/files") {
        // With exceptions turned off, malformed JSON yields a discarded value that is not an
        // object and ends in the 404 below. An exception here would leave the thread function and
        // end the whole server.
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        const std::string* rel = nullptr;
        if (body.is_object() && body.contains("uuid") && body["uuid"].is_string())
            rel = find_id(body["uuid"].get_ref<const std::string&>());
        sent = rel ? send_file(fd, *rel, r.range, r.keep_alive, false)
                   : send_text(fd, 404, "text/plain", "no such file\n", r.keep_alive, false);
    } else if (get && path.starts_with("/files/")) {
        // 7 is the length of "/files/". The id may be the bare uuid or the uuid with its hash, as
        // main stores both.
        const auto id = decode_path(path.substr(7));
        const std::string* rel = id ? find_id(*id) : nullptr;
        sent = rel ? send_file(fd, *rel, r.range, r.keep_alive, head_only)
                   : send_text(fd, 404, "text/plain", "no such file\n", r.keep_alive, head_only);
    } else if (get && path.starts_with("/game/")) {
        // Decoding has to come before the containment test, so that "%2e%2e" is judged as "..".
        const auto rel = decode_path(path.substr(6));
        sent = rel && is_contained(*rel) ? send_file(fd, *rel, r.range, r.keep_alive, head_only)
                                         : send_text(fd, 404, "text/plain", "not found\n", r.keep_alive, head_only);
    } else if (!get && r.method != "POST") {
        // A POST to an unknown path is left to the 404 below; only methods other than GET, HEAD
        // and POST get 405.
        sent = send_text(fd, 405, "text/plain", "method not allowed\n", r.keep_alive, head_only);
    } else {
        sent = send_text(fd, 404, "text/plain", "not found\n", r.keep_alive, head_only);
    }
    // A failed send closes the connection even if the client asked to keep it.
    return sent && r.keep_alive;
}

// Runs one connection from start to end on its own thread and owns `fd`: each way out closes it.
// Bytes move from the socket into `buffer`, are cut into a request and passed to answer. What was
// read beyond one request stays in the buffer for the next turn, so requests sent back to back are
// answered in order.
void serve_connection(int fd) {
    std::string buffer;
    char chunk[ReadChunk];
    auto fill = [&]() {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // An interrupted read reports true without adding anything; both callers loop and test the
        // buffer again.
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            // Ends the connection without an answer when the head grows too long, the client
            // closes or a read fails.
            if (buffer.size() > MaxHeadBytes || !fill()) {
                ::close(fd);
                return;
            }
        }
        // A view into `buffer`, as are the pieces cut from it below. What is needed later is
        // copied into `r`, because the erase after the header loop invalidates them.
        const std::string_view head(buffer.data(), end);
        Request r;
        const auto line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        const auto sp1 = line.find(' ');
        // Searching from the end leaves any further spaces in the target: "GET /a b HTTP/1.1" asks
        // for "/a b". A line with a single space gives sp1 == sp2 and is refused.
        const auto sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) {
            send_text(fd, 400, "text/plain", "bad request\n", false, false);
            ::close(fd);
            return;
        }
        r.method = std::string(line.substr(0, sp1));
        r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        const std::string_view version = line.substr(sp2 + 1);
        // Only the default for the version; a Connection header in the loop below can override it.
        r.keep_alive = version != "HTTP/1.0";
        std::uint64_t content_length = 0;
        std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
        // Names are matched without regard to case, and a repeated header replaces the earlier
        // value. An Expect header is answered inside the loop, before the body is read, since the
        // client may hold the body back until it sees the 100.
        while (at < head.size()) {
            auto next = head.find("\r\n", at);
            // The last header line has no CRLF here, as the head was cut just before the blank
            // line.
            if (next == std::string_view::npos)
                next = head.size();
            const std::string_view h = head.substr(at, next - at);
            at = next + 2;
            const auto colon = h.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string_view name = trim(h.substr(0, colon));
            const std::string_view value = trim(h.substr(colon + 1));
            if (ieq(name, "content-length"))
                content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
            else if (ieq(name, "connection"))
                r.keep_alive = ieq(value, "close") ? false : ieq(value, "keep-alive") ? true : r.keep_alive;
            else if (ieq(name, "range"))
                r.range = std::string(value);
            else if (ieq(name, "expect") && ieq(value, "100-continue"))
                send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        // The 4 is the CRLF CRLF itself; any body bytes that came with the head are now at the
        // front of the buffer.
        buffer.erase(0, end + 4);
        // The body is not read, so the connection must close: its bytes would otherwise be parsed
        // as the next request.
        if (content_length > MaxBodyBytes) {
            send_text(fd, 413, "text/plain", "body too large\n", false, false);
            ::close(fd);
            return;
        }
        while (buffer.size() < content_length) {
            if (!fill()) {
                ::close(fd);
                return;
            }
        }
        r.body = buffer.substr(0, content_length);
        // Removes exactly this body and leaves the start of a following request in place.
        buffer.erase(0, content_length);
        if (!answer(fd, r)) {
            ::close(fd);
            return;
        }
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: pipeline-bench-server --root DIR --index FILE --manifest FILE [--version V] [--port N]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // sendfile has no counterpart to MSG_NOSIGNAL, so without this a client that hangs up during a
    // file would end the server.
    std::signal(SIGPIPE, SIG_IGN);
    Settings s;
    std::string index;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on to the value, so that the loop does not take it for an option. An option at
        // the very end of the line goes to usage, which exits.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (arg == "--root")
            s.root = value();
        else if (arg == "--index")
            index = value();
        else if (arg == "--manifest")
            s.manifest = value();
        else if (arg == "--version")
            s.version = value();
        else if (arg == "--port")
            s.port = static_cast<std::uint16_t>(std::stoul(value()));
        else
            usage();
    }
    if (s.root.empty() || index.empty() || s.manifest.empty())
        usage();
    std::ifstream in(index);
    if (!in) {
        std::fprintf(stderr, "pipeline-bench-server: cannot read %s\n", index.c_str());
        return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
        const auto t1 = line.find('\t');
        const auto t2 = line.find('\t', t1 + 1);
        // Lines with fewer than two tabs are skipped. Without a first tab, t1 + 1 wraps to 0 and
        // the second search finds nothing either.
        if (t1 == std::string::npos || t2 == std::string::npos)
            continue;
        const std::string uuid = line.substr(0, t1);
        const std::string sha1 = line.substr(t1 + 1, t2 - t1 - 1);
        const std::string rel = line.substr(t2 + 1);
        // A path that leaves the root gets no id, which lets send_file use the stored paths
        // without another test.
        if (!is_contained(rel))
            continue;
        // "u1", "ab12" and "data/x" are stored as "u1" and "u1__ab12", both leading to "data/x". A
        // later line with the same uuid replaces the bare entry.
        s.by_id[uuid] = rel;
        s.by_id[uuid + "__" + sha1] = rel;
    }
    settings = &s;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call is caught here too: the test for a negative descriptor comes first, so
    // bind is not tried and errno still holds the cause.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, ListenBacklog) != 0) {
        std::fprintf(stderr, "pipeline-bench-server: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    // Reads back the address actually bound, which supplies the real port when 0 was asked for.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Printed after listen, so whoever reads the port can connect at once; endl flushes, as output
    // to a pipe would otherwise stay in the buffer.
    std::cout << ntohs(addr.sin_port) << std::endl;

    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These do not end the server: the call was interrupted, the client gave up before
            // being accepted, or descriptors ran out, which passes when connections close.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            std::fprintf(stderr, "pipeline-bench-server: accept: %s\n", std::strerror(errno));
            return 1;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Detached, as nothing waits for a connection to finish; from here on the thread is
        // responsible for closing the descriptor.
        std::thread(serve_connection, fd).detach();
    }
}
