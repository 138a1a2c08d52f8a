#include "linux/guard/smb_sessions.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

using platform::g_platform;

namespace {

// Where `-s FILE`, `-sFILE`, `--configfile=FILE` or `--configfile FILE`
// names smbd's configuration; empty when smbd reads its built-in one.
std::string ConfigurationIn(const char* text, std::size_t length) {
    std::vector<std::string_view> arguments;
    for (std::size_t at = 0; at < length;) {
        const std::size_t end = std::string_view(text + at, length - at).find('\0');
        const std::size_t size = end == std::string_view::npos ? length - at : end;
        arguments.emplace_back(text + at, size);
        at += size + 1;
    }
    std::string found;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const bool next = i + 1 < arguments.size();
        if ((argument == "-s" || argument == "--configfile") && next) found = arguments[++i];
        else if (argument.starts_with("--configfile=")) found = argument.substr(13);
        else if (argument.starts_with("-s") && argument.size() > 2) found = argument.substr(2);
    }
    return found;
}

// smbstatus beside smbd: smbd in PREFIX/sbin, smbstatus in PREFIX/bin.
std::string SmbStatusBeside(const char* smbdExecutable) {
    std::string prefix = smbdExecutable;
    for (int part = 0; part < 2; ++part) {
        const std::size_t slash = prefix.rfind('/');
        prefix.resize(slash == std::string::npos ? 0 : slash);
    }
    return (prefix.empty() ? std::string("/usr") : prefix) + "/bin/smbstatus";
}

// "ipv4:192.0.2.23:48376" or "ipv6:fd00::1:48376", as the table writes
// addresses: an IPv4 address mapped into IPv6 as IPv4.
bool ReadAddress(const std::string& text, std::string& ip, unsigned& port) {
    const std::size_t colon = text.rfind(':');
    if (!(text.starts_with("ipv4:") || text.starts_with("ipv6:")) || colon == std::string::npos || colon < 5)
        return false;
    ip = text.substr(5, colon - 5);
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || value == 0 || value > 65535) return false;
    port = static_cast<unsigned>(value);
    in6_addr six;
    if (inet_pton(AF_INET6, ip.c_str(), &six) == 1 && IN6_IS_ADDR_V4MAPPED(&six)) {
        char four[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &six.s6_addr[12], four, sizeof four);
        ip = four;
    }
    return true;
}

}  // namespace

bool SmbStatusCommandFor(int pidfd, int pid, const platform::ProcessFacts& child, SmbStatusCommand& command,
                         std::string& whyNot) {
    char text[8192], root[64];
    std::size_t length = 0;
    if (!g_platform.processArguments(pidfd, pid, text, sizeof text, &length)) {
        whyNot = "the smbd child exited before its command line was read";
        return false;
    }
    const std::string configuration = ConfigurationIn(text, length);
    if (!configuration.empty() && configuration[0] != '/') {
        whyNot = "smbd names its configuration file by a relative path";
        return false;
    }
    // Through the root of smbd itself, which outlives the child.
    g_platform.processRoot(child.parentPid, root, sizeof root);
    // Quick: it lists without asking whether each session's process still
    // runs, which it could not tell across pid namespaces anyway.
    command.arguments = {SmbStatusBeside(child.executable), "--json", "--processes", "--fast"};
    if (!configuration.empty()) command.arguments.push_back("--configfile=" + std::string(root) + configuration);
    command.smbd = std::string(child.executable) + '\n' + configuration + '\n' + std::to_string(child.mountNamespace);
    return true;
}

bool ReadSmbSessions(std::string_view json, std::vector<SmbSession>& sessions) {
    const nlohmann::json listing = nlohmann::json::parse(json, nullptr, false);
    if (!listing.is_object()) return false;
    const auto found = listing.find("sessions");
    if (found == listing.end() || !found->is_object()) return false;
    sessions.clear();
    for (const auto& [id, entry] : found->items()) {
        SmbSession session;
        const std::string pid = entry.value("/server_id/pid"_json_pointer, std::string());
        session.pid = std::atoi(pid.c_str());
        if (session.pid <= 0 || !ReadAddress(entry.value("hostname", std::string()), session.ip, session.port))
            continue;
        // A session still logging on names neither user nor machine yet:
        // smbd lists it with no uid and "(auth in progress)" for its user.
        const auto uid = entry.find("uid");
        if (uid == entry.end() || !uid->is_number_integer() || uid->get<long long>() < 0) continue;
        session.uid = uid->get<long long>();
        session.user = entry.value("username", std::string());
        if (session.user.empty() || session.user == "(auth in progress)") continue;
        // Without a NetBIOS session the client names no machine; smbd then
        // shows its address.
        session.machine = entry.value("remote_machine", std::string());
        if (session.machine == session.ip) session.machine.clear();
        sessions.push_back(std::move(session));
    }
    return true;
}

bool ListSmbSessions(const std::vector<std::string>& arguments, std::vector<SmbSession>& sessions,
                     std::string& whyNot, const std::atomic<bool>& abandon) {
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // A listing of thousands of sessions stays well below this.
    static thread_local std::vector<char> output(4 << 20);
    std::size_t length = 0;
    const int status = g_platform.runProgram(argv.data(), output.data(), output.size(), &length, 10, &abandon);
    const int error = errno;
    const std::string_view text(output.data(), length);
    const std::string firstLine(text.substr(0, text.find('\n')));
    if (status < 0)
        whyNot = "smbstatus " + std::string(error == ETIMEDOUT ? "ran over 10 seconds" : std::strerror(error));
    else if (status == 127)
        whyNot = "smbstatus could not be started as " + arguments[0];
    else if (status != 0)
        whyNot = "smbstatus exited with status " + std::to_string(status);
    // It says what went wrong on its standard output, before the listing.
    else if (!text.starts_with("{"))
        whyNot = "smbstatus: " + firstLine;
    else if (!ReadSmbSessions(text, sessions))
        whyNot = "smbstatus listed no sessions";
    else
        return true;
    return false;
}
