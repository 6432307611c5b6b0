// What background checks of an unchanged release cost the site: N checks of a 100,000-file list
// served by nginx on loopback, first as launchers that keep no list (the whole list every time),
// then as launchers that keep the last accepted list and ask whether it changed. Prints the
// requests and the bytes nginx served for each, and the time per check on this side.
//
//   poll_bench [CHECKS]        (default 1000; bench/poll.sh runs it)

#include "core/base/clock.h"
#include "core/disk/atomic_file.h"
#include "core/launcher.h"

#include "bench_data.h"
#include "support/fake_host.h"
#include "support/launcher_config.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace tarvo2;

struct Served {
    size_t requests = 0;
    size_t notModified = 0;
    uint64_t bytes = 0;
};

Served servedSince(const test::NginxServer& nginx, size_t from)
{
    Served served;
    const std::vector<test::NginxServer::Request> all = nginx.requests();
    for (size_t i = from; i < all.size(); ++i) {
        ++served.requests;
        served.bytes += all[i].bytes;
        served.notModified += all[i].status == 304;
    }
    return served;
}

// Runs `checks` list fetches; false at the first that fails.
bool check(Launcher& launcher, int checks, double* secondsEach)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < checks; ++i) {
        Outcome<ManifestPtr> list = launcher.transport().fetchList();
        if (!list) {
            std::fprintf(stderr, "check %d failed: %s\n", i + 1, failureText(list.failure()).c_str());
            return false;
        }
    }
    *secondsEach = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / checks;
    return true;
}

void print(const char* what, const Served& served, double secondsEach)
{
    std::printf("%-34s %6zu requests (%zu answered 304), %14llu body bytes served, %.1f ms per check\n", what,
        served.requests, served.notModified, static_cast<unsigned long long>(served.bytes),
        secondsEach * 1000);
}

} // namespace

int main(int argc, char** argv)
{
    const int checks = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (checks < 1) {
        std::fprintf(stderr, "usage: poll_bench [CHECKS]\n");
        return 2;
    }
    constexpr size_t kFiles = 100000;
    test::TempDir site;
    test::TempDir game;
    std::filesystem::create_directories(site.path() + "/mac");
    const std::string list = bench::generatedManifest(kFiles);
    if (!writeFileAtomically(site.path() + "/mac/files.json", list)) {
        std::fprintf(stderr, "cannot write the list\n");
        return 1;
    }
    test::NginxServer nginx(site.path());
    if (!nginx.running())
        return 1;
    std::printf("%d checks of an unchanged release of %zu files (list of %zu bytes), nginx on loopback\n",
        checks, kFiles, list.size());

    test::FakeHost host;
    SystemClock clock;
    double each = 0;

    // Without a game folder nothing is kept: every check fetches the whole list, as launchers did.
    {
        Launcher launcher(host, clock, test::configFor(nginx.base()));
        const size_t from = nginx.requests().size();
        if (!check(launcher, checks, &each))
            return 1;
        print("before (whole list every check):", servedSince(nginx, from), each);
    }
    {
        Launcher launcher(host, clock, test::configFor(nginx.base(), game.path()));
        const size_t from = nginx.requests().size();
        if (!check(launcher, checks, &each))
            return 1;
        print("after (kept list, conditional):", servedSince(nginx, from), each);
    }
    return 0;
}
