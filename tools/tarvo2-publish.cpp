// tarvo2-publish: turns a game build folder into a release that any static web server or CDN can
// serve: SITE/mac/files.json and one content-addressed SITE/pack/<32 hex>.bin per distinct file,
// and for large files their chunks and chunk index (tarvo2-publish/chunks.h).
//
// Everything is checked before anything is written, with the same rules the launcher applies to
// what it downloads, so that a release the launcher would refuse is never published; a launcher
// archive is unpacked and its seal verified with the key the launchers trust. Packs are
// written through temporary files and renamed into place; the list is written last, so a web
// server never offers a list whose packs are not all there.
//
// This file holds the commands; their steps are in tarvo2-publish/ (release_plan.h).
#include "common/options.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/manifest.h"
#include "tarvo2-publish/release_plan.h"
#include "tarvo2-publish/releases.h"
#include "tarvo2-publish/upload.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tarvo2;
using namespace tarvo2::publish;

constexpr int kExitPublished = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

const char* const kUsage
    = "Kullanım: tarvo2-publish YAPI_KLASÖRÜ SİTE_KLASÖRÜ --release SÜRÜM --run YOL\n"
      "          tarvo2-publish --resign SİTE_KLASÖRÜ --key ÖZEL.pem [--expires-in GÜN]\n"
      "          tarvo2-publish upload SİTE_KLASÖRÜ HEDEF\n"
      "          tarvo2-publish prune SİTE_KLASÖRÜ --keep SAYI\n"
      "\n"
      "Oyunun yapı klasöründeki her dosyayı SİTE_KLASÖRÜ/pack/<sha256'nın ilk 32 hanesi>.bin\n"
      "olarak kopyalar (aynı içerik tek pakettir; var olan paket yeniden yazılmaz) ve dosya\n"
      "listesini SİTE_KLASÖRÜ/mac/files.json olarak en son yazar.\n"
      "\n"
      "Seçenekler:\n"
      "  --release SÜRÜM   Sürüm adı (listede \"version\"); açık başlatıcıların yeni sürümü\n"
      "                    fark etmesi için her sürümde değişmelidir. Eski yazımı\n"
      "                    --version SÜRÜM de kabul edilir.\n"
      "  --run YOL         Oyunun başlatılan dosyası, yapı klasörüne göre (listede \"run\"):\n"
      "                    yayımlanan bir dosya ya da uzantısı .app olan bir klasör.\n"
      "  --launcher ZIP    Başlatıcının mühürlü arşivini (tarvo2-seal pack) SİTE_KLASÖRÜ/launcher/\n"
      "                    <sha256'nın ilk 32 hanesi>.zip olarak yayımlar ve listede\n"
      "                    \"launcher\" olarak sunar. --pubkey ister.\n"
      "  --pubkey AÇIK.pem Başlatıcıların güvendiği açık anahtar. Arşiv geçici bir klasöre\n"
      "                    açılır; en üstünde yalnızca Tarvo2.app olmalı, mührü bu anahtarla\n"
      "                    doğrulanmalı ve Info.plist dosyası geçerli bir programı göstermeli.\n"
      "  --key ÖZEL.pem    Listeyi bu Ed25519 anahtarıyla imzalar (tarvo2-seal keygen):\n"
      "                    SİTE_KLASÖRÜ/mac/files.json.sig listenin tam baytlarının imzasıdır.\n"
      "                    Liste ayrıca \"serial\" (sitedekinden bir büyük) ve \"expires\" taşır.\n"
      "  --expires-in GÜN  İmzalı listenin geçerlilik süresi (öntanımlı 14 gün).\n"
      "  --resign SİTE     Sitedeki listeyi paketlere dokunmadan yeni bir \"serial\" ve\n"
      "                    \"expires\" ile yeniden imzalar.\n"
      "  --exclude DESEN   Desene uyan dosya ve klasörleri yayımlamaz; birden çok kez\n"
      "                    verilebilir. \"/\" içermeyen desen her düzeydeki adla (\".DS_Store\",\n"
      "                    \"*.pdb\"), \"/\" içeren desen yapı klasörüne göre yolla (\"docs/*.psd\")\n"
      "                    karşılaştırılır; sondaki \"/\" yalnızca klasörlere uyar (\".git/\").\n"
      "  --follow-external Yapı klasörünün dışını gösteren bağlantıları da izler ve\n"
      "                    gösterdikleri dosyaları yayımlar.\n"
      "  --chunks-from BOYUT\n"
      "                    Bu boyutta ya da daha büyük dosyaları (varsayılan 4M; K, M, G\n"
      "                    kullanılabilir) ayrıca parçalara böler: SİTE_KLASÖRÜ/chunk/ altında\n"
      "                    her farklı parça bir kez (küçülüyorsa zstd ile sıkıştırılmış) ve\n"
      "                    SİTE_KLASÖRÜ/index/ altında dosyanın parça dizini. Dosyanın eski\n"
      "                    kopyası olan başlatıcı yalnızca değişen parçaları indirir.\n"
      "  --chunk-level N   Yeni parçaların zstd sıkıştırma düzeyi, 1-19 (varsayılan 3).\n"
      "  --no-chunks       Hiçbir dosyayı parçalara bölmez.\n"
      "  --help            Bu yardımı gösterir.\n"
      "  --version         Programın sürümünü gösterir (tek başına verildiğinde).\n"
      "\n"
      "Yapı içindeki bir bağlantı, gösterdiği dosya ya da klasör olarak yayımlanır (listede\n"
      "bağlantı yoktur; aynı içerik tek pakettir). Döngü oluşturan bağlantılar ve\n"
      "--follow-external verilmezse yapı klasörünün dışını gösteren bağlantılar yayımlanmaz.\n"
      "Yollarda \"..\", \":\", ters eğik çizgi ve baştaki \"/\" kullanılamaz. Bulunan her sorun\n"
      "yoluyla birlikte yazılır; bir sorun bile varsa hiçbir şey yazılmaz.\n"
      "\n"
      "upload: SİTE_KLASÖRÜ'nü HEDEF'e yükler: önce paketler, parçalar ve parça dizinleri, sonra\n"
      "başlatıcı arşivleri, sonra listenin imzası ve en son dosya listesi; her adım hedefte\n"
      "denetlenmeden sonrakine geçilmez.\n"
      "Hedefte hiçbir şey silinmez. HEDEF yerel bir klasör, rsync ile SSH üzerinden \"makine:yol\"\n"
      "ya da \"kullanıcı@makine:yol\", veya rclone ile \"rclone:UZAK:yol\" olabilir.\n"
      "\n"
      "prune: son SAYI sürümün (SİTE_KLASÖRÜ/releases/ içindeki kayıtlar) ve güncel listenin\n"
      "kullanmadığı paketleri, parçaları, parça dizinlerini ve başlatıcı arşivlerini siler.\n"
      "\n"
      "Çıkış kodları: 0 yayımlandı, 1 reddedildi ya da yazılamadı, 2 hatalı kullanım.\n";

// Signs the site's list anew with a new serial and end of validity, leaving everything it names as
// it is: for a studio that has not published for a while.
int resign(const Options& options)
{
    auto refuse = [](const std::string& message) {
        std::fprintf(stderr, "tarvo2-publish: %s\nHiçbir şey yazılmadı.\n", message.c_str());
        return kExitRefused;
    };
    const std::string listPath = joinPath(options.siteRoot, kListPath);
    std::string body;
    if (!readWholeFile(listPath, body))
        return refuse("Dosya listesi okunamadı: " + inQuotes(listPath));
    const std::optional<JsonValue> document = JsonValue::parse(body);
    if (!document || !document->isObject() || !parseManifest(body))
        return refuse("Dosya listesi bozuk: " + inQuotes(listPath));

    Members stamp;
    std::string privateKey;
    if (auto refusal = planSigning(options, options.siteRoot, privateKey, stamp))
        return refuse(refusal->message);
    // The members as they were, in the same layout as a list that was published.
    Members head, tail;
    std::vector<std::string> files;
    for (const char* name : { "version", "run" }) {
        if (const JsonValue* value = document->find(name))
            head.emplace_back(name, value->serialize());
    }
    head.insert(head.end(), stamp.begin(), stamp.end());
    for (const auto& [name, value] : document->asObject()) {
        if (name == "files") {
            for (const JsonValue& entry : value.asArray())
                files.push_back(entry.serialize());
        } else if (name != "version" && name != "run" && name != "serial" && name != "expires") {
            tail.emplace_back(name, value.serialize());
        }
    }
    const std::string list = layoutList(head, files, tail);
    std::optional<Refusal> refusal = writeSignedList(options.siteRoot, list, privateKey);
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    if (refusal) {
        std::fprintf(stderr, "tarvo2-publish: %s\n", refusal->message.c_str());
        return kExitRefused;
    }
    std::printf("Yeniden imzalandı: sıra %s, geçerlilik sonu %s.\n", stamp[0].second.c_str(),
        unquoted(stamp[1].second).c_str());
    return kExitPublished;
}

int usageError(const std::string& problem)
{
    std::fprintf(stderr, "tarvo2-publish: %s\n\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

// Takes no options: a destination that starts with "-" is refused by uploadSite itself, in the
// words that say why (it would reach the copying program as an option).
int upload(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return usageError("upload, SİTE_KLASÖRÜ ve HEDEF ister");
    return publish::uploadSite(args[0], args[1]) ? kExitPublished : kExitRefused;
}

int prune(const std::vector<std::string>& args)
{
    std::optional<long> keep;
    const std::vector<tools::Option> table = {
        tools::Option { "--keep", {}, true,
            [&](const std::string& text) -> std::optional<std::string> {
                keep = tools::wholeNumber(text, 1, 100000);
                if (!keep)
                    return "--keep için 1 ya da daha büyük bir tam sayı gerekir: " + text;
                return std::nullopt;
            } },
    };
    const tools::CommandLine line = tools::parseCommandLine(table, args, true);
    if (line.help) {
        std::fputs(kUsage, stdout);
        return kExitPublished;
    }
    if (line.problem)
        return usageError(*line.problem);
    if (line.positional.size() != 1 || !keep)
        return usageError("prune, SİTE_KLASÖRÜ ve --keep SAYI ister");
    return publish::pruneSite(line.positional[0], int(*keep)) ? kExitPublished : kExitRefused;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("tarvo2-publish %s\n", TARVO2_VERSION);
        return kExitPublished;
    }
    if (argc >= 2 && (std::strcmp(argv[1], "upload") == 0 || std::strcmp(argv[1], "prune") == 0)) {
        const std::vector<std::string> args(argv + 2, argv + argc);
        return std::strcmp(argv[1], "upload") == 0 ? upload(args) : prune(args);
    }
    bool help = false;
    std::string problem;
    std::optional<Options> options = parseArguments(argc, argv, help, problem);
    if (help) {
        std::fputs(kUsage, stdout);
        return kExitPublished;
    }
    if (!options) {
        std::fprintf(stderr, "tarvo2-publish: %s\n\n%s", problem.c_str(), kUsage);
        return kExitUsage;
    }

    if (options->resign)
        return resign(*options);

    Release release;
    if (std::vector<Refusal> problems = planRelease(*options, release); !problems.empty()) {
        for (const Refusal& refusal : problems)
            std::fprintf(stderr, "tarvo2-publish: %s\n", refusal.message.c_str());
        if (release.refusedExternalLink)
            std::fputs(
                "Yapı klasörünün dışını gösteren bağlantılar --follow-external ile izlenir.\n", stderr);
        if (problems.size() > 1)
            std::fprintf(stderr, "%zu sorun bulundu. ", problems.size());
        std::fputs("Hiçbir şey yazılmadı.\n", stderr);
        return kExitRefused;
    }
    publish::ChunkSummary chunkSummary;
    WriteSummary summary;
    std::optional<Refusal> failed = publishFileChunks(release, *options, chunkSummary);
    if (!failed)
        failed = writeRelease(release, options->siteRoot, summary);
    OPENSSL_cleanse(release.privateKey.data(), release.privateKey.size());
    if (auto refusal = failed) {
        std::fprintf(stderr, "tarvo2-publish: %s\nDosya listesi yazılmadı.\n", refusal->message.c_str());
        return kExitRefused;
    }
    std::printf("Yayımlandı: sürüm %s, %zu dosya, %zu yeni paket (%llu bayt).\n", release.version.c_str(),
        release.files.size(), summary.newPacks, static_cast<unsigned long long>(summary.newBytes));
    if (chunkSummary.files > 0)
        std::printf("Parçalar: %zu dosya, %zu parça, %zu yeni parça (%llu bayt), %zu yeni parça dizini.\n",
            chunkSummary.files, chunkSummary.chunks, chunkSummary.newChunks,
            static_cast<unsigned long long>(chunkSummary.newChunkBytes), chunkSummary.newIndexes);
    if (release.excludedCount > 0)
        std::printf("--exclude ile dışarıda bırakılan: %zu dosya ya da klasör.\n", release.excludedCount);
    if (runIsScript(release))
        std::printf("Not: --run %s bir betik (#!). Başlatıcı oyunu, bu betiği çalıştıran yorumlayıcı açık "
                    "kaldıkça çalışıyor sayar; betik exec ile başka bir programa geçerse oyun açıkken "
                    "görülmez ve güncelleme dosyalarını oyunun altında değiştirebilir. Öyleyse --run o "
                    "programı göstersin.\n",
            inQuotes(release.run).c_str());
    if (!release.stamp.empty())
        std::printf("İmzalandı: sıra %s, geçerlilik sonu %s.\n", release.stamp[0].second.c_str(),
            unquoted(release.stamp[1].second).c_str());
    return kExitPublished;
}