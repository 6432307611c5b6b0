/*
 * Answers the launcher's own command-line options before any window exists. The arguments are
 * scanned in order, and the first --help, -h or --version prints its text to standard output and
 * gives status 0. Every other argument is skipped here and left to Qt or ignored, and nullopt
 * tells the caller to go on starting the program.
 */
#include "app/command_line.h"

#include "app/launcher_version.h"

#include <cstdio>
#include <string_view>

namespace tarvo2 {

namespace {

const char* const kUsage
    = "Kullanım: tarvo2-launcher [SEÇENEKLER]\n"
      "\n"
      "Tarvo2 oyununun başlatıcısı. Oyun klasörünü sunucudaki dosya listesiyle eşitler,\n"
      "oyun hazır olunca Oyna düğmesiyle oyunu başlatır ve açık kaldığı sürece yeni\n"
      "sürümleri arka planda denetler.\n"
      "\n"
      "Seçenekler:\n"
      "  --help                 Bu yardımı gösterir; pencere açmaz.\n"
      "  --version              Sürümü gösterir; pencere açmaz.\n"
      "\n"
      "Qt'nin kendi seçenekleri (örneğin -platform offscreen) geçerlidir; başka\n"
      "bağımsız değişkenler yok sayılır.\n"
      "\n"
      "Ortam değişkenleri:\n"
      "  VUREK2_LAUNCHER_DIR    Oyun klasörü (öntanımlı: ~/.local/share/Tarvo2)\n"
      "  VUREK2_LAUNCHER_BASE   Dosya listesinin ve dosyaların alındığı sunucu adresi\n"
      "  VUREK2_LAUNCHER_POLL   İki arka plan denetimi arasındaki saniye (öntanımlı 180)\n";

} // namespace

std::optional<int> answerCommandLine(int argc, char** argv)
{
    // Starts at 1 to skip the program name. The first match wins, so "--version --help" prints
    // only the version line.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("tarvo2-launcher %s\n", runningLauncherVersion().c_str());
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace tarvo2
