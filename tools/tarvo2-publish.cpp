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
// A release can also be published ahead (--preload): everything is written but its list, which
// goes to SITE/mac/next.json for launchers to download the release in the background, until
// `open` makes it the live list.
//
// This file holds the commands; their steps are in tarvo2-publish/ (release_plan.h).
#include "common/options.h"
#include "core/base/failure.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/disk/atomic_file.h"
#include "core/release/manifest.h"
#include "tarvo2-publish/release_plan.h"
#include "tarvo2-publish/releases.h"
#include "tarvo2-publish/upload.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using namespace tarvo2;
using namespace tarvo2::publish;

constexpr int kExitPublished = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

const char* const kUsage
    = "Kullanım: tarvo2-publish YAPI_KLASÖRÜ SİTE_KLASÖRÜ --release SÜRÜM --run YOL\n"
      "          tarvo2-publish YAPI_KLASÖRÜ SİTE_KLASÖRÜ --release SÜRÜM --run YOL --preload\n"
      "                         [--opens-at 2026-12-20T13:00:00Z]\n"
      "          tarvo2-publish open SİTE_KLASÖRÜ [--key ÖZEL.pem] [--expires-in GÜN]\n"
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
      "                    \"expires\" ile yeniden imzalar (bekleyen sonraki sürümün listesini de,\n"
      "                    bir büyük sırayla).\n"
      "  --preload         Sürümü önceden yayımlar: paketler, parçalar ve dizinler her zamanki\n"
      "                    gibi yazılır, ama liste SİTE_KLASÖRÜ/mac/next.json olur (imzası\n"
      "                    next.json.sig); canlı liste mac/files.json değişmez. Başlatıcılar\n"
      "                    sürümü oyun oynanırken arka planda indirir.\n"
      "  --opens-at ZAMAN  Önceden yayımlanan sürümün açılış zamanı, UTC ve tam bu biçimde:\n"
      "                    2026-12-20T13:00:00Z (listede \"opens\"). Gelecekte ve imzalı\n"
      "                    listenin geçerlilik sonundan önce olmalı.\n"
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
      "  --chunk-size BOYUT\n"
      "                    Parçaların ortalama boyutu: 16K ile 1M arasında ikinin kuvveti\n"
      "                    (varsayılan 32K). Küçük parçalar yamada daha az bayt, daha çok istek\n"
      "                    demektir.\n"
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
      "başlatıcı arşivleri, sonra listenin imzası ve dosya listesi, en son sonraki sürümün\n"
      "imzası ve listesi (mac/next.json); her adım hedefte denetlenmeden sonrakine geçilmez.\n"
      "Hedefte paketler silinmez; yalnızca sitede artık olmayan next.json ve imzası, canlı\n"
      "liste yüklendikten sonra silinir. HEDEF yerel bir klasör, rsync ile SSH üzerinden\n"
      "\"makine:yol\" ya da \"kullanıcı@makine:yol\", veya rclone ile \"rclone:UZAK:yol\" olabilir.\n"
      "\n"
      "open: mac/next.json'ı canlı liste yapar: listelediği her dosyanın sitede olduğunu\n"
      "denetler, --key ile yeni bir \"serial\" ve \"expires\" ile imzalar, önce imzayı sonra\n"
      "mac/files.json'ı yazar ve en son mac/next.json ile imzasını siler. \"opens\" canlı\n"
      "listeye geçmez.\n"
      "\n"
      "prune: son SAYI sürümün (SİTE_KLASÖRÜ/releases/ içindeki kayıtlar), güncel listenin ve\n"
      "sonraki sürümün kullanmadığı paketleri, parçaları, parça dizinlerini ve başlatıcı\n"
      "arşivlerini siler.\n"
      "\n"
      "Çıkış kodları: 0 yayımlandı, 1 reddedildi ya da yazılamadı, 2 hatalı kullanım.\n";

int usageError(const std::string& problem)
{
    std::fprintf(stderr, "tarvo2-publish: %s\n\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

// A list of the site as it stands, parsed; nullopt with the refusal when it is missing or broken.
std::optional<JsonValue> readSiteList(const std::string& path, const std::string& what, std::string& problem)
{
    std::string body;
    if (!readWholeFile(path, body)) {
        problem = what + " okunamadı: " + inQuotes(path);
        return std::nullopt;
    }
    std::optional<JsonValue> document = JsonValue::parse(body);
    if (!document || !document->isObject() || !parseManifest(body)) {
        problem = what + " bozuk: " + inQuotes(path);
        return std::nullopt;
    }
    return document;
}

// Signs `document` anew as the list at `where`: a new serial above every one of the site, a new
// end of validity. Prints the stamp, with `what` naming the list.
std::optional<Refusal> signAnew(const Options& options, const JsonValue& document, const ListFiles& where,
    const std::string& what, const std::vector<std::string>& dropped = {})
{
    Members stamp;
    std::string privateKey;
    if (auto refusal = planSigning(options, options.siteRoot, privateKey, stamp))
        return refusal;
    std::optional<Refusal> refusal
        = writeSignedList(options.siteRoot, relayoutList(document, stamp, dropped), privateKey, where);
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    if (!refusal)
        std::printf("%s: sıra %s, geçerlilik sonu %s.\n", what.c_str(), stamp[0].second.c_str(),
            unquoted(stamp[1].second).c_str());
    return refusal;
}

// Signs the site's list anew with a new serial and end of validity, leaving everything it names as
// it is: for a studio that has not published for a while. A next release published ahead is signed
// anew after it, so that its serial stays above the live one's.
int resign(const Options& options)
{
    auto refuse = [](const std::string& message, const char* outcome) {
        std::fprintf(stderr, "tarvo2-publish: %s\n%s\n", message.c_str(), outcome);
        return kExitRefused;
    };
    std::string problem;
    const std::optional<JsonValue> live
        = readSiteList(joinPath(options.siteRoot, kListPath), "Dosya listesi", problem);
    if (!live)
        return refuse(problem, "Hiçbir şey yazılmadı.");
    const std::string nextPath = joinPath(options.siteRoot, kNextListPath);
    std::optional<JsonValue> next;
    if (std::error_code ec; fs::exists(nextPath, ec) || ec) {
        next = readSiteList(nextPath, "Sonraki sürümün listesi", problem);
        if (!next)
            return refuse(problem, "Hiçbir şey yazılmadı.");
    }
    if (auto refusal = signAnew(options, *live, kLiveList, "Yeniden imzalandı"))
        return refuse(refusal->message, "Dosya listesi olduğu gibi kaldı.");
    if (next) {
        if (auto refusal = signAnew(options, *next, kNextList, "Sonraki sürüm yeniden imzalandı"))
            return refuse(refusal->message, "Sonraki sürümün listesi olduğu gibi kaldı.");
    }
    return kExitPublished;
}

// Makes the next release (mac/next.json) the live list and removes it. The live list is written as
// a publication writes it, signature first; its files are on the site already, which is checked
// first. The opening time goes: the live list has none.
int openNext(const std::vector<std::string>& args)
{
    Options options;
    const std::vector<tools::Option> table = {
        tools::valued("--key", [&](const std::string& value) { options.key = value; }),
        publish::expiresInOption(options),
    };
    const tools::CommandLine line = tools::parseCommandLine(table, args, true);
    if (line.help) {
        std::fputs(kUsage, stdout);
        return kExitPublished;
    }
    if (line.problem)
        return usageError(*line.problem);
    if (line.positional.size() != 1)
        return usageError("open, SİTE_KLASÖRÜ ister");
    options.siteRoot = line.positional[0];

    auto refuse = [](const std::string& message) {
        std::fprintf(stderr, "tarvo2-publish: %s\nHiçbir şey değişmedi.\n", message.c_str());
        return kExitRefused;
    };
    const std::string nextPath = joinPath(options.siteRoot, kNextListPath);
    if (std::error_code ec; !fs::exists(nextPath, ec) && !ec)
        return refuse("Açılacak sonraki sürüm yok: " + inQuotes(nextPath)
            + " bulunamadı (önce --preload ile yayımlayın)");
    std::string problem;
    const std::optional<JsonValue> next = readSiteList(nextPath, "Sonraki sürümün listesi", problem);
    if (!next)
        return refuse(problem);
    std::string body;
    readWholeFile(nextPath, body);
    const ManifestPtr list = parseManifest(std::move(body));
    if (!list || !siteHoldsListedFiles(options.siteRoot, *list, problem))
        return refuse(std::string(kNextListPath) + ": " + problem);
    // A live list published after the next one is newer: opening would take launchers back.
    if (std::string liveBody;
        list->serial && readWholeFile(joinPath(options.siteRoot, kListPath), liveBody)) {
        const ManifestPtr live = parseManifest(std::move(liveBody));
        if (live && live->serial && *live->serial > *list->serial)
            return refuse("Canlı liste (sıra " + std::to_string(*live->serial) + ") sonraki sürümden (sıra "
                + std::to_string(*list->serial)
                + ") sonra yayımlandı; açmak başlatıcıları eski bir sürüme döndürür. Sonraki sürümü "
                  "--preload ile yeniden yayımlayın");
    }

    if (options.key) {
        if (auto refusal = signAnew(options, *next, kLiveList, "İmzalandı", { "opens" }))
            return refuse(refusal->message);
    } else if (auto refusal = unsignedSiteRefusal(options.siteRoot)) {
        return refuse(refusal->message);
    } else {
        // Unsigned, the list goes live as it was published, only without its opening time.
        std::string live;
        if (next->find("opens"))
            live = relayoutList(*next, {}, { "opens" });
        else
            readWholeFile(nextPath, live);
        if (auto failed = writeSignedList(options.siteRoot, live, ""))
            return refuse(failed->message);
    }
    // The live list is the opened release now: the next list goes, then its signature.
    for (const char* file : { kNextListPath, kNextSignatureFile }) {
        const std::string path = joinPath(options.siteRoot, file);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "tarvo2-publish: Sürüm açıldı, ama %s silinemedi: %s\n",
                inQuotes(path).c_str(), errnoText(errno).c_str());
            return kExitRefused;
        }
    }
    const JsonValue* version = next->find("version");
    std::printf("Açıldı: sürüm %s artık canlı liste (%s); %s silindi.\n",
        version && version->isString() ? version->asString().c_str() : "?", kListPath, kNextListPath);
    return kExitPublished;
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
    if (argc >= 2
        && (std::strcmp(argv[1], "upload") == 0 || std::strcmp(argv[1], "prune") == 0
            || std::strcmp(argv[1], "open") == 0)) {
        const std::vector<std::string> args(argv + 2, argv + argc);
        if (std::strcmp(argv[1], "open") == 0)
            return openNext(args);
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
        failed = writeRelease(release, options->siteRoot, summary, options->preload ? kNextList : kLiveList);
    OPENSSL_cleanse(release.privateKey.data(), release.privateKey.size());
    if (auto refusal = failed) {
        std::fprintf(stderr, "tarvo2-publish: %s\nDosya listesi yazılmadı.\n", refusal->message.c_str());
        return kExitRefused;
    }
    const std::string done = options->preload
        ? "Sonraki sürüm olarak yayımlandı (" + std::string(kNextListPath) + ")"
        : "Yayımlandı";
    std::printf("%s: sürüm %s, %zu dosya, %zu yeni paket (%llu bayt).\n", done.c_str(),
        release.version.c_str(), release.files.size(), summary.newPacks,
        static_cast<unsigned long long>(summary.newBytes));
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
    if (options->preload) {
        std::printf("Canlı liste (%s) değişmedi. %sAçmak için: tarvo2-publish open %s%s\n", kListPath,
            release.opens ? ("Açılış: " + *release.opens + ". ").c_str() : "", options->siteRoot.c_str(),
            release.stamp.empty() ? "" : " --key ÖZEL.pem");
    } else if (std::error_code ec; fs::exists(joinPath(options->siteRoot, kNextListPath), ec)) {
        // Launchers that check signatures take a next release only above the live list's serial.
        std::printf("Not: %s bir sonraki sürümü bekliyor.%s\n", kNextListPath,
            release.stamp.empty() ? ""
                                  : " Bu listenin sırası onunkinden yüksek: başlatıcılar onu artık ön "
                                    "yüklemez, open da açmaz; --preload ile yeniden yayımlayın.");
    }
    return kExitPublished;
}