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

bool ServedByRootsSamba(int pidfd, int pid, const platform::ProcessFacts& child, SmbDaemon& daemon,
                        std::string& whyNot) {
    const std::string named = "smbd at " + std::string(child.executable) + " is not root's";
    daemon.pid = child.parentPid;
    const int daemonPidfd = daemon.pid > 0 ? g_platform.openProcess(daemon.pid) : -1;
    platform::ProcessFacts facts, again;
    // The child's parent is read again once the daemon is held: while it
    // is still its parent, the pidfd holds that very daemon.
    const bool held = daemonPidfd >= 0 && g_platform.describeProcess(daemonPidfd, daemon.pid, &facts) &&
                      g_platform.processIdentity(daemonPidfd, &daemon.identity) &&
                      g_platform.describeProcess(pidfd, pid, &again) && again.parentPid == daemon.pid;
    char why[512] = {};
    platform::FileIdentity program;
    bool trusted = false;
    if (!held)
        whyNot = "the smbd that forked it exited";
    else if (facts.realUid != 0)
        whyNot = named + ": the smbd that forked it runs as uid " + std::to_string(facts.realUid);
    else if (facts.executableFile.device != child.executableFile.device ||
             facts.executableFile.inode != child.executableFile.inode)
        whyNot = named + ": the process that forked it runs " + facts.executable;
    else if (!g_platform.rootsOwn(daemonPidfd, daemon.pid, facts.executable, &program, nullptr, why, sizeof why))
        whyNot = named + ": " + why;
    else if (program.device != facts.executableFile.device || program.inode != facts.executableFile.inode)
        whyNot = named + ": its path leads to another file";
    else
        trusted = true;
    if (daemonPidfd >= 0) g_platform.close(daemonPidfd);
    return trusted;
}

bool SmbStatusCommandFor(int pidfd, int pid, const platform::ProcessFacts& child, const SmbDaemon& daemon,
                         const std::string& program, SmbStatusCommand& command, std::string& whyNot) {
    char text[8192];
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
    command.program = program;
    command.configuration = configuration;
    command.daemon = daemon;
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

bool ListSmbSessions(const SmbStatusCommand& command, std::vector<SmbSession>& sessions, std::string& whyNot,
                     const std::atomic<bool>& abandon) {
    char why[512] = {};
    if (!g_platform.rootsOwn(-1, 0, command.program.c_str(), nullptr, nullptr, why, sizeof why)) {
        whyNot = "smbstatus at " + command.program + " is not root's: " + why;
        return false;
    }
    // Quick: it lists without asking whether each session's process still
    // runs, which it could not tell across pid namespaces anyway.
    std::vector<const char*> argv = {command.program.c_str(), "--json", "--processes", "--fast"};
    platform::Handle configuration = platform::kNoHandle;
    if (!command.configuration.empty()) {
        // Read through smbd's own root, while that is still smbd's.
        const int daemon = g_platform.openProcess(command.daemon.pid);
        std::uint64_t identity = 0;
        const bool same = daemon >= 0 && g_platform.processIdentity(daemon, &identity) &&
                          identity == command.daemon.identity;
        const bool trusted = same && g_platform.rootsOwn(daemon, command.daemon.pid, command.configuration.c_str(),
                                                         nullptr, &configuration, why, sizeof why);
        if (daemon >= 0) g_platform.close(daemon);
        if (!same) whyNot = "the smbd serving the session exited";
        else if (!trusted) whyNot = "smbd's configuration file " + command.configuration + " is not root's: " + why;
        if (!trusted) return false;
        argv.push_back("--configfile=/proc/self/fd/3");
    }
    argv.push_back(nullptr);
    // A listing of thousands of sessions stays well below this.
    static thread_local std::vector<char> output(4 << 20);
    std::size_t length = 0;
    const int status =
        g_platform.runProgram(argv.data(), configuration, output.data(), output.size(), &length, 10, &abandon);
    const int error = errno;
    if (configuration != platform::kNoHandle) g_platform.close(configuration);
    const std::string_view text(output.data(), length);
    const std::string firstLine(text.substr(0, text.find('\n')));
    if (status < 0)
        whyNot = "smbstatus " + std::string(error == ETIMEDOUT ? "ran over 10 seconds" : std::strerror(error));
    else if (status == 127)
        whyNot = "smbstatus could not be started as " + command.program;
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
