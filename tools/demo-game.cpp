// A stand-in for the game client, used by the demo release and the tests. It is a compiled program
// so that the system lists it under its own executable path, as it would list the real game.
//
// It prints the two variables the launcher hands over and stays up until SIGTERM or SIGINT.
// VUREK2_DEMO_SECONDS=N makes it end by itself after N seconds. VUREK2_DEMO_REPORT=FILE makes it
// write, atomically, a report of how it was started: "pid=", "sid=", "cwd=" lines, "arg=" for each
// argument after the program name, "stdin=" with the path of its standard input, "fd=" for each
// other open descriptor, "sigign=" and "sigblk=" with the masks of ignored and blocked signals it
// inherited, and one "env=" line per environment variable.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

std::string link(const char* path)
{
    char buffer[PATH_MAX];
    ssize_t n = readlink(path, buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// A signal set as the system shows masks: 16 hex digits, bit n-1 for signal n.
std::string maskText(const sigset_t& set)
{
    unsigned long long mask = 0;
    for (int sig = 1; sig <= 64; ++sig) {
        if (sigismember(&set, sig) == 1)
            mask |= 1ull << (sig - 1);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", mask);
    return text;
}

bool writeReport(const char* path, int argc, char** argv, const sigset_t& inheritedBlocked)
{
    std::string text;
    text += "pid=" + std::to_string(getpid()) + "\n";
    text += "sid=" + std::to_string(getsid(0)) + "\n";
    char cwd[PATH_MAX];
    text += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "") + "\n";
    for (int i = 1; i < argc; ++i)
        text += std::string("arg=") + argv[i] + "\n";
    text += "stdin=" + link("/proc/self/fd/0") + "\n";
    if (DIR* fds = opendir("/proc/self/fd")) {
        const int own = dirfd(fds);
        while (dirent* entry = readdir(fds)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != own)
                text += std::string("fd=") + entry->d_name + "\n";
        }
        closedir(fds);
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigIgn:"))
            text += "sigign=" + line.substr(line.find_first_not_of(" \t", 7)) + "\n";
    }
    text += "sigblk=" + maskText(inheritedBlocked) + "\n";
    for (char** entry = environ; *entry; ++entry)
        text += std::string("env=") + *entry + "\n";

    // Written to a sibling and renamed, so that a reader never sees half a report.
    std::string temporary = std::string(path) + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = close(fd) == 0 && ok;
    return ok && rename(temporary.c_str(), path) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The signals stay blocked except inside sigsuspend, so that one arriving between the check
    // of the flag and the wait is not lost.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGALRM);
    sigset_t waitMask; // the mask it was started with
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGALRM, &action, nullptr);

    const char* data = std::getenv("VUREK2_DATA");
    const char* endpoint = std::getenv("VUREK2_ENDPOINT");
    std::printf("VUREK2_DATA=%s\nVUREK2_ENDPOINT=%s\n", data ? data : "", endpoint ? endpoint : "");
    std::fflush(stdout);

    if (const char* report = std::getenv("VUREK2_DEMO_REPORT"); report && *report) {
        if (!writeReport(report, argc, argv, waitMask)) {
            std::fprintf(stderr, "demo-game: rapor yazılamadı: %s\n", std::strerror(errno));
            return 1;
        }
    }

    long seconds = -1;
    if (const char* value = std::getenv("VUREK2_DEMO_SECONDS"); value && *value)
        seconds = std::strtol(value, nullptr, 10);
    if (seconds > 0)
        alarm(unsigned(seconds));
    while (!g_stop && seconds != 0)
        sigsuspend(&waitMask);
    return 0;
}
