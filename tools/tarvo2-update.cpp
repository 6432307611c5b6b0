// tarvo2-update: the update engine without a window. Brings the game folder in line with the
// server's file list and prints what the window would show, one line per change, or each of the
// engine's events as a line of JSON for scripts.
#include "core/base/clock.h"
#include "core/base/large_memory.h"
#include "core/base/main_queue.h"
#include "core/disk/atomic_file.h"
#include "core/disk/diagnostic_log.h"
#include "core/events.h"
#include "core/host.h"
#include "core/launcher.h"
#include "core/release/release_check.h"
#include "core/release/signature.h"
#include "launch/game_running.h"

#include "common/options.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#ifndef TARVO2_VERSION
#define TARVO2_VERSION "?"
#endif

namespace {

using namespace tarvo2;

constexpr int kExitReady = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPutOff = 3;
constexpr int kExitFolderBusy = 4;
constexpr auto kPollPeriod = std::chrono::seconds(5);
// How long a stop signal waits for the transfers to end and the background threads to finish
// before the program ends without them: short enough that the program is gone within a second of
// the signal, whatever a thread waits on. A transfer that moves stops at once; a stalled one
// notices the cancel only at libcurl's next progress call, up to a second later, and is cut here.
constexpr auto kStopGrace = std::chrono::milliseconds(600);
constexpr auto kPipedProgressInterval = std::chrono::seconds(1);

const char* const kUsage
    = "Kullanım: tarvo2-update [SEÇENEKLER]\n"
      "\n"
      "Oyun klasörünü sunucudaki dosya listesiyle eşitler; pencere açmaz. Pencerenin\n"
      "göstereceği her değişikliği bir satır olarak yazar: \"status:\", \"detail:\",\n"
      "\"progress:\" ve \"fail:\". Uçbirimde ilerleme satırı yerinde yenilenir; bir boruya\n"
      "ya da dosyaya ise metni değiştiğinde ve en çok saniyede bir yeni bir satır olarak\n"
      "yazılır; her aşamanın ilk ve son ilerleme satırı her zaman yazılır.\n"
      "\n"
      "Seçenekler:\n"
      "  --json                 Her olayı standart çıktıya bir satırda bir JSON nesnesi\n"
      "                         olarak yazar: \"type\" (olayın adı), oyuncunun okuduğu\n"
      "                         metinler (\"status\", \"detail\"), olayın sayıları\n"
      "                         (\"done\", \"total\", \"speed\") ve bir hatada \"failure\"\n"
      "                         (türü, HTTP durumu, sistem hatası, ayrıntı, dosya). Bir\n"
      "                         hata ayrıca standart hataya metin olarak yazılır.\n"
      "  --quiet, -q            Yalnızca hataları yazar, standart hataya (--json ile\n"
      "                         standart çıktıya da hata olaylarını).\n"
      "  --verify               Her dosyayı baştan sona okur ve SHA-256 özetini dosya\n"
      "                         listesiyle karşılaştırır (her işlemci çekirdeğinde bir\n"
      "                         dosya); boyutu ve tarihi aynı kalıp içeriği değişmiş\n"
      "                         dosyaları da bulur ve yeniden indirir. Pencerenin \"Oyun\"\n"
      "                         menüsündeki \"Dosyaları Doğrula\" komutudur.\n"
      "  --watch                Güncellemeden sonra açık kalır ve yeni sürümleri\n"
      "                         arka planda denetler; Ctrl+C (SIGINT) ya da SIGTERM\n"
      "                         gelene kadar çalışır.\n"
      "  --idle-timeout SANİYE  Dosya listesi ve dosya indirmeleri bu kadar saniye hiç\n"
      "                         veri almazsa vazgeçer (öntanımlı: liste 30, dosyalar 60).\n"
      "  --release-key AÇIK.pem Yalnızca bu anahtarla imzalı sürümleri kabul eder\n"
      "                         (mac/files.json.sig), başlatıcının TARVO2_RELEASE_KEY ile\n"
      "                         derlendiğinde yaptığı gibi. Verilmezse programa\n"
      "                         yerleşik anahtar kullanılır; o da yoksa imza aranmaz.\n"
      "  --limit-rate HIZ       Tüm indirmelerin toplam hızını saniyede HIZ bayta sınırlar;\n"
      "                         K (1024) ve M (1024*1024) ekleri kullanılabilir: 500K,\n"
      "                         2M. VUREK2_LAUNCHER_RATE'in yerine geçer.\n"
      "  --no-wait              Oyun klasörünü başka bir launcher güncelliyorsa onu\n"
      "                         beklemez; hiçbir şeye dokunmadan 4 ile çıkar.\n"
      "  --tick-ms MİLİSANİYE   --watch ile arka plan denetiminin ne sıklıkla bakacağı\n"
      "                         (öntanımlı 5000); testlerin beklememesi içindir.\n"
      "  --help, -h             Bu yardımı gösterir.\n"
      "  --version              Sürümü gösterir.\n"
      "\n"
      "Ortam değişkenleri:\n"
      "  VUREK2_LAUNCHER_DIR    Oyun klasörü (öntanımlı: ~/.local/share/Tarvo2)\n"
      "  VUREK2_LAUNCHER_BASE   Dosya listesinin ve dosyaların alındığı sunucu adresi\n"
      "  VUREK2_LAUNCHER_POLL   --watch ile iki denetim arasındaki saniye (öntanımlı 180)\n"
      "  VUREK2_LAUNCHER_RATE   Bant genişliği sınırı, --limit-rate gibi (öntanımlı: yok)\n"
      "  http_proxy, https_proxy, all_proxy, no_proxy\n"
      "                         Vekil sunucular; küçük harfli olmayınca büyük harfli\n"
      "                         adları da (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY)\n"
      "                         okunur.\n"
      "\n"
      "Aynı klasörde iki launcher:\n"
      "  Bir oyun klasörünü aynı anda yalnızca bir launcher günceller (klasördeki\n"
      "  launcher.lock dosyasının çekirdek kilidi). Klasörü başka bir launcher\n"
      "  güncelliyorsa program bunu bir kez yazar ve onun bitmesini bekler; --no-wait\n"
      "  ile beklemez, 4 ile çıkar. Kapanan ya da öldürülen bir launcher'ın kilidi\n"
      "  kendiliğinden kalkar.\n"
      "\n"
      "Sinyaller:\n"
      "  SIGINT (Ctrl+C) ya da SIGTERM gelince süren aktarımlar durdurulur ve program o\n"
      "  sinyalle sonlanır; kabuk bunu 130 (SIGINT) ya da 143 (SIGTERM) olarak gösterir.\n"
      "  Yarım kalan indirmeler silinmez: oyun klasöründe gizli parçalar olarak kalır ve\n"
      "  bir sonraki çalışma kalan baytlardan devam eder. Yarıda kesilen indirme standart\n"
      "  hataya hata olarak yazılmaz. Yerine konmuş her dosya tam ve doğrulanmıştır.\n"
      "  Program ne beklerse beklesin sinyalden sonra en geç bir saniyede sonlanır.\n"
      "\n"
      "Çıkış durumu:\n"
      "  0    oyun hazır\n"
      "  1    bir hata gösterildi\n"
      "  2    hatalı kullanım\n"
      "  3    oyun açık olduğu için güncelleme ertelendi\n"
      "  4    --no-wait ile: oyun klasörünü başka bir launcher güncelliyor\n"
      "  130  SIGINT ile durduruldu (--watch ile de)\n"
      "  143  SIGTERM ile durduruldu (--watch ile de)\n";

// How the events are printed.
struct Output {
    bool json = false; // one JSON object per event on stdout; a failure also as text on stderr
    bool quiet = false; // failures only: as text on stderr (and with json, their objects too)
};

// The host of the engine in a terminal. The program's main thread runs the task queue; every event
// the engine reports prints what the window would show for it, in order: "status:" or "fail:" for
// the status line, "detail:" for the line below it, "progress:" for a progress report. A progress
// report whose text is the one printed just before it is left out: on a terminal it would redraw
// the same line, into a pipe it would repeat it. Into a pipe or a file, progress lines also come
// at most once a second within a phase (see printProgress).
class TerminalHost final : public Host {
public:
    explicit TerminalHost(Output output)
        : m_output(output)
        , m_terminal(isatty(STDOUT_FILENO) == 1)
    {
    }

    void post(std::function<void()> task) override { m_queue.post(std::move(task)); }
    void postAndWait(std::function<void()> task) override { m_queue.postAndWait(std::move(task)); }

    void report(const Event& event) override
    {
        if (event.kind == EventKind::RunStarted) {
            m_runEnd.reset();
        } else if (endsRun(event.kind)) {
            m_runEnd = event.kind;
            m_runFailure = event.failure.kind;
        }
        if (endsLauncher(event.kind))
            m_launcherEnded = true;

        // A transfer cancelled because the program is being stopped is what the signal asked
        // for, not a failure to report: the exit status tells.
        const bool failed = event.kind == EventKind::Failed;
        const bool reported = failed && event.failure.kind != FailureKind::Cancelled;
        if (reported && (m_output.json || m_output.quiet))
            printError(failureText(event.failure));
        if (m_output.quiet && (!reported || !m_output.json))
            return;

        const bool progress = isProgress(event.kind);
        const std::optional<std::string> detail = detailLine(event);
        if (progress && detail == m_lastProgress)
            return;
        if (m_output.json) {
            printLine(eventJson(event));
        } else {
            if (std::optional<std::string> status = statusLine(event))
                printLine((failed ? "fail: " : "status: ") + *status);
            if (detail) {
                if (progress)
                    printProgress(*detail);
                else
                    printLine("detail: " + *detail);
            }
        }
        if (progress)
            m_lastProgress = detail;
    }

    // Runs queued tasks until `stop` holds. With a tick, calls it every `period` of real time.
    void runLoop(const std::function<bool()>& stop, const std::function<void()>& tick = {},
        std::chrono::milliseconds period = kPollPeriod)
    {
        auto nextTick = std::chrono::steady_clock::now() + period;
        while (!stop()) {
            const auto now = std::chrono::steady_clock::now();
            if (m_queue.runNext(tick ? nextTick : now + std::chrono::hours(1)))
                continue;
            if (tick && std::chrono::steady_clock::now() >= nextTick) {
                // After a long stall (a suspended machine) tick once, not once per missed period.
                nextTick = std::chrono::steady_clock::now() + period;
                tick();
            }
        }
    }

    // How the last update run ended (Ready, PutOff or Failed); nothing when it ended without a
    // word (cancelled) or has not ended.
    std::optional<EventKind> runEnd() const { return m_runEnd; }
    // The kind of the failure that ended it, when it was Failed.
    FailureKind runFailure() const { return m_runFailure; }
    // Whether the launcher's work is over (a new launcher build runs).
    bool launcherEnded() const { return m_launcherEnded; }

    void finishOutput()
    {
        printHeldProgress();
        if (m_progressOpen) {
            std::fputc('\n', stdout);
            m_progressOpen = false;
        }
        std::fflush(stdout);
    }

private:
    // A line of its own, after a progress line left open on the terminal; a later progress report
    // is printed even when its text is the one before.
    void printLine(const std::string& line)
    {
        printHeldProgress();
        m_lastProgressPrinted.reset();
        if (m_progressOpen) {
            std::fputc('\n', stdout);
            m_progressOpen = false;
        }
        m_lastProgress.reset();
        writeLine(line);
    }

    // On a terminal a progress line redraws in place; into a pipe or file each is a line, and at
    // most one a second: the speed in it changes with every report, several a second, and a long
    // install would write thousands of lines into a log. The first report of a phase is printed at
    // once; a later one within the second is held back, replaced by the next, and printed before
    // the next line of another kind or at the end, so that the last state of every phase is there.
    void printProgress(const std::string& text)
    {
        std::string line = "progress: " + text;
        if (!m_terminal) {
            const auto now = std::chrono::steady_clock::now();
            if (m_lastProgressPrinted && now - *m_lastProgressPrinted < kPipedProgressInterval) {
                m_heldProgress = std::move(line);
                return;
            }
            m_heldProgress.reset();
            writeLine(line);
            m_lastProgressPrinted = now;
            return;
        }
        std::fputc('\r', stdout);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputs("\x1b[K", stdout);
        std::fflush(stdout);
        m_progressOpen = true;
    }

    void writeLine(const std::string& line)
    {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void printHeldProgress()
    {
        if (!m_heldProgress)
            return;
        writeLine(*m_heldProgress);
        m_heldProgress.reset();
    }

    // A failure on standard error, where a script's caller looks for it.
    void printError(const std::string& text)
    {
        finishOutput();
        std::fprintf(stderr, "tarvo2-update: %s\n", text.c_str());
        std::fflush(stderr);
    }

    const Output m_output;
    const bool m_terminal;
    MainQueue m_queue;

    // Main thread only.
    std::optional<EventKind> m_runEnd;
    FailureKind m_runFailure = FailureKind::Network;
    std::optional<std::string> m_lastProgress; // the text of the last progress report printed
    bool m_progressOpen = false;
    bool m_launcherEnded = false;
    // Into a pipe or a file: when this phase's last progress line was printed, and the newest
    // report not printed yet.
    std::optional<std::chrono::steady_clock::time_point> m_lastProgressPrinted;
    std::optional<std::string> m_heldProgress;
};

struct Options {
    Output output;
    bool watch = false;
    bool verify = false; // read every file instead of trusting a record of its length and time
    bool wait = true; // wait while another launcher updates the game folder
    // PEM; the key built in unless --release-key names another; empty: releases are taken unsigned
    std::string releaseKey = releasePublicKey();
    std::optional<int> idleTimeout;
    std::optional<uint64_t> limitRate;
    std::chrono::milliseconds tick = kPollPeriod;
    double retryPauseScale = 1;
    // Hidden test option: the CDN origin, apart from the site's (VUREK2_LAUNCHER_BASE gives both
    // one origin).
    std::optional<std::string> cdnBase;
};

// The system clock with the pauses between download attempts multiplied by a factor. Only the
// hidden test option --retry-pause-scale changes the factor (0 skips the pauses), so that tests
// of failing downloads do not wait 1 + 2 + 3 seconds per file.
class ScaledPauseClock final : public Clock {
public:
    explicit ScaledPauseClock(double scale)
        : m_scale(scale)
    {
    }
    double now() override { return m_system.now(); }
    void sleepFor(double seconds) override { m_system.sleepFor(seconds * m_scale); }

private:
    SystemClock m_system;
    double m_scale;
};

// nullopt after printing what was asked for (help, version) or a usage error; *exitCode says which.
std::optional<Options> parseOptions(int argc, char** argv, int* exitCode)
{
    Options options;
    bool version = false;
    // "<option> için <what> gerekir: <value>" when `ok` refuses the value.
    auto checked = [](std::string name, std::string what, std::function<bool(const std::string&)> ok) {
        return tools::Option { name, {}, true,
            [name, what, ok = std::move(ok)](const std::string& value) -> std::optional<std::string> {
                if (ok(value))
                    return std::nullopt;
                return name + " için " + what + " gerekir: " + value;
            } };
    };
    const std::vector<tools::Option> table = {
        tools::flag("--version", [&] { version = true; }),
        tools::flag("--watch", [&] { options.watch = true; }),
        tools::flag("--verify", [&] { options.verify = true; }),
        tools::flag("--no-wait", [&] { options.wait = false; }),
        tools::flag("--json", [&] { options.output.json = true; }),
        tools::flag(
            "--quiet", [&] { options.output.quiet = true; }, "-q"),
        tools::Option { "--release-key", {}, true,
            [&](const std::string& path) -> std::optional<std::string> {
                std::string pem;
                if (!readWholeFile(path, pem, 64 * 1024) || !isUsablePublicKey(pem))
                    return "--release-key bir Ed25519 açık anahtar dosyası (PEM) ister: " + path;
                options.releaseKey = std::move(pem);
                return std::nullopt;
            } },
        checked("--limit-rate", "en az 1K olan bir hız (bayt/saniye; K ve M ekleri kullanılabilir)",
            [&](const std::string& value) { return bool(options.limitRate = parseRate(value)); }),
        checked("--tick-ms", "1 ile 60000 arasında bir tam sayı",
            [&](const std::string& value) {
                const std::optional<long> ms = tools::wholeNumber(value, 1, 60000);
                if (ms)
                    options.tick = std::chrono::milliseconds(*ms);
                return ms.has_value();
            }),
        checked("--idle-timeout", "1 ile 86400 arasında bir tam sayı",
            [&](const std::string& value) {
                const std::optional<long> seconds = tools::wholeNumber(value, 1, 86400);
                if (seconds)
                    options.idleTimeout = int(*seconds);
                return seconds.has_value();
            }),
        // Hidden test option (not in --help): see ScaledPauseClock.
        checked("--retry-pause-scale", "0 ile 10 arasında bir sayı",
            [&](const std::string& value) {
                char* end = nullptr;
                const double scale = std::strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !(scale >= 0 && scale <= 10))
                    return false;
                options.retryPauseScale = scale;
                return true;
            }),
        // Hidden test option (not in --help): see Options::cdnBase.
        tools::Option { "--cdn-base", {}, true,
            [&](std::string origin) -> std::optional<std::string> {
                while (!origin.empty() && origin.back() == '/')
                    origin.pop_back();
                if (origin.empty())
                    return "--cdn-base bir sunucu adresi ister.";
                options.cdnBase = std::move(origin);
                return std::nullopt;
            } },
    };
    const tools::CommandLine line = tools::parseCommandLine(table, { argv + 1, argv + argc });
    if (line.problem) {
        tools::printUsageError("tarvo2-update", *line.problem);
        *exitCode = kExitUsage;
        return std::nullopt;
    }
    if (line.help) {
        std::fputs(kUsage, stdout);
        *exitCode = 0;
        return std::nullopt;
    }
    if (version) {
        std::printf("tarvo2-update %s\n", TARVO2_VERSION);
        *exitCode = 0;
        return std::nullopt;
    }
    return options;
}

// Ends the program by `signal` at once, from any thread, when the clean stop did not end in time:
// nothing is flushed (a thread may hold stdout, blocked on a pipe nobody reads), and what the stop
// left unfinished is as a killed run leaves it: kept parts resume, every placed file and record is
// whole.
[[noreturn]] void endBySignalNow(int signal)
{
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal);
}

// Ends the program by the signal that stopped it, once everything is cleaned up, so that its
// caller sees what stopped it: a shell shows 128 + the signal's number (130 for SIGINT, 143 for
// SIGTERM) and stops a script that Ctrl+C interrupted, and a service manager sees a clean stop.
[[noreturn]] void endBySignal(int signal)
{
    std::fflush(stdout);
    std::fflush(stderr);
    endBySignalNow(signal);
}

} // namespace

int main(int argc, char** argv)
{
    returnLargeBlocksToSystem();
    int exitCode = 0;
    std::optional<Options> options = parseOptions(argc, argv, &exitCode);
    if (!options)
        return exitCode;

    // SIGINT and SIGTERM are taken by one thread with sigwait; they are blocked everywhere else
    // (every thread started later inherits this mask), so no handler runs inside the engine.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    TerminalHost host(options->output);
    ScaledPauseClock clock(options->retryPauseScale);
    DiagnosticLog log(DiagnosticLog::defaultPath(), "update");
    LauncherConfig config = LauncherConfig::fromEnvironment();
    config.launcherVersion = TARVO2_VERSION;
    config.releaseKey = options->releaseKey;
    config.waitForFolder = options->wait;
    if (options->idleTimeout) {
        config.transport.manifestIdleSeconds = *options->idleTimeout;
        config.transport.fileIdleSeconds = *options->idleTimeout;
    }
    if (options->limitRate)
        config.transport.maxBytesPerSecond = *options->limitRate;
    if (options->cdnBase)
        config.origins.cdn = *options->cdnBase;
    Launcher launcher(host, clock, std::move(config), &log);
    attachGameProbe(launcher);

    // The signal that stops the program, once one has come.
    int stopSignal = 0;
    std::thread([&host, &stopSignal, stopSignals] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) != 0)
            return;
        host.post([&stopSignal, signal] { stopSignal = signal; });
        std::this_thread::sleep_for(kStopGrace);
        endBySignalNow(signal);
    }).detach();

    if (options->verify)
        launcher.verifyFiles();
    else
        launcher.startRun();
    if (options->watch)
        host.runLoop([&] { return stopSignal != 0 || host.launcherEnded(); },
            [&] { launcher.triggers().pollTick(); }, options->tick);
    else
        host.runLoop([&] { return stopSignal != 0 || !launcher.busy() || host.launcherEnded(); });

    // Stop transfers and let the background threads end; keep serving the main queue meanwhile,
    // since a run may be waiting for an answer from it.
    if (stopSignal != 0)
        launcher.cancel();
    bool backgroundDone = false;
    std::thread waiter([&] {
        launcher.waitForBackgroundWork();
        host.post([&backgroundDone] { backgroundDone = true; });
    });
    host.runLoop([&] { return backgroundDone; });
    waiter.join();
    host.finishOutput();

    if (stopSignal != 0)
        endBySignal(stopSignal);
    if (options->watch)
        return 0;
    switch (host.runEnd().value_or(EventKind::Failed)) {
    case EventKind::Ready:
        return kExitReady;
    case EventKind::PutOff:
        return kExitPutOff;
    case EventKind::Failed:
        return host.runFailure() == FailureKind::FolderBusy ? kExitFolderBusy : kExitFailure;
    default:
        return kExitFailure;
    }
}
