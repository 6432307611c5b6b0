/*
 * Checks how a Failure becomes text. failureText gives the player's sentence for each kind, with
 * and without a file named through about(). The tests also cover the fallback for transport codes
 * that have no sentence of their own, which kinds isLocal counts as this machine's, and the log
 * form from describeFailure. Transport failures are built from libcurl result codes and, where
 * given, an errno value.
 */
#include "core/base/failure.h"
#include "core/net/http.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cerrno>

namespace tarvo2 {
namespace {

// A systemError of 0 means no system reason, which gives the generic connection sentence in the
// table below.
Failure network(int code, int systemError = 0)
{
    return transportFailure(code, systemError);
}

// The player's sentence for every kind, about the list and about a file.
TEST(FailureText, EveryKindReadsAsThePlayerSeesIt)
{
    using K = FailureKind;
    struct Row {
        Failure failure;
        std::string text;
    };
    // A failure without a file starts with "Sunucuya ulaşılamadı:", and one given a file through
    // about() starts with the file name and "indirilemedi:". Refused releases, NoGameFolder and
    // FolderBusy carry no prefix. A CURLE_COULDNT_CONNECT with ETIMEDOUT reads like
    // CURLE_OPERATION_TIMEDOUT. ListBroken drops its detail while ListNamesOwnFile quotes it, and
    // disk(0) gets the generic write sentence.
    const std::vector<Row> rows = {
        { Failure::status(404), "Sunucuya ulaşılamadı: HTTP 404" },
        { Failure::status(503).about("data/a.pak"), "data/a.pak indirilemedi: HTTP 503" },
        { network(CURLE_OPERATION_TIMEDOUT), "Sunucuya ulaşılamadı: Sunucu yanıt vermedi (zaman aşımı)" },
        // A failed connection is told by the system's reason where it gave one.
        { network(CURLE_COULDNT_CONNECT, ECONNREFUSED), "Sunucuya ulaşılamadı: Sunucu bağlantıyı reddetti" },
        { network(CURLE_COULDNT_CONNECT, ENETUNREACH), "Sunucuya ulaşılamadı: İnternet bağlantısı yok" },
        { network(CURLE_COULDNT_CONNECT, EHOSTUNREACH), "Sunucuya ulaşılamadı: Sunucuya ulaşılamıyor" },
        { network(CURLE_COULDNT_CONNECT, ETIMEDOUT),
            "Sunucuya ulaşılamadı: Sunucu yanıt vermedi (zaman aşımı)" },
        { network(CURLE_COULDNT_CONNECT), "Sunucuya ulaşılamadı: Sunucuya bağlanılamadı" },
        { network(CURLE_PEER_FAILED_VERIFICATION).about("a"),
            "a indirilemedi: Sunucunun güvenlik sertifikası doğrulanamadı" },
        { Failure::of(K::InsecureRedirect),
            "Sunucuya ulaşılamadı: Güvenli bağlantıdan güvensiz bir adrese yönlendirme reddedildi" },
        { Failure::of(K::UnsupportedRedirect),
            "Sunucuya ulaşılamadı: Desteklenmeyen bir adrese yönlendirme reddedildi" },
        { Failure::of(K::TooLong), "Sunucuya ulaşılamadı: Sunucunun yanıtı beklenenden uzun" },
        { Failure::of(K::Corrupt).about("bin/game"), "bin/game indirilemedi: dosya bozuk indi" },
        { Failure::disk(ENOSPC).about("x"), "x indirilemedi: Diskte yeterli boş yer yok" },
        { Failure::disk(EDQUOT).about("x"), "x indirilemedi: Disk kotası doldu" },
        { Failure::disk(EACCES).about("x"), "x indirilemedi: Erişim izni yok" },
        { Failure::disk(EROFS).about("x"), "x indirilemedi: Disk salt okunur" },
        { Failure::disk(ENOTDIR).about("x"), "x indirilemedi: Yoldaki bir öğe klasör değil" },
        { Failure::disk(EISDIR).about("x"), "x indirilemedi: Dosyanın yerinde bir klasör var" },
        { Failure::disk(EFBIG).about("x"), "x indirilemedi: Dosya çok büyük" },
        { Failure::disk(0).about("x"), "x indirilemedi: Dosya diske yazılamadı" },
        { Failure::of(K::Memory).about("x"), "x indirilemedi: Bellek yetersiz" },
        { Failure::of(K::NotPlaced).about("x"), "x indirilemedi: dosya yerine konamadı" },
        { Failure::of(K::Cancelled).about("x"), "x indirilemedi: Aktarım iptal edildi" },
        { Failure::of(K::ListBroken, "listed twice: a"), "Sunucuya ulaşılamadı: dosya listesi bozuk" },
        { Failure::of(K::ListNamesOwnFile, "last-update.txt"),
            "Sunucuya ulaşılamadı: dosya listesi bozuk: \"last-update.txt\" launcher'ın kendi dosyası" },
        // A refused release: the sentence says why.
        { Failure::of(K::ReleaseUnsigned), "Dosya listesinin imzası geçersiz" },
        { Failure::of(K::ReleaseOlder), "Dosya listesi eski bir sürüm" },
        { Failure::of(K::ReleaseExpired), "Dosya listesinin süresi dolmuş" },
        { Failure::of(K::Blocked, "lib/mine.txt").about("lib"),
            "lib indirilemedi: yerinde launcher'ın kurmadığı \"lib/mine.txt\" duruyor; onu taşıyın ya da "
            "silin" },
        { Failure::of(K::NoGameFolder), "Oyun klasörü bulunamadı." },
        { Failure::of(K::GameStart, "Erişim izni yok"), "Oyun başlatılamadı: Erişim izni yok" },
        { Failure::of(K::FolderBusy), "Başka bir launcher bu oyun klasörünü güncelliyor." },
        { [] {
             // systemError is set after construction, which attaches an errno to a GameStart
             // failure that has no detail; the sentence then explains the errno.
             Failure failure = Failure::of(K::GameStart);
             failure.systemError = ENOEXEC;
             return failure;
         }(),
            "Oyun başlatılamadı: Dosya bu sistemde çalıştırılabilen bir program değil" },
    };
    // describeFailure in the message shows every set field of the row that failed.
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(failureText(rows[i].failure), rows[i].text)
            << "row " << i << ": " << describeFailure(rows[i].failure);
}

TEST(FailureText, UnknownTransportCodesFallBackToLibcurlsWords)
{
    // CURLE_LOGIN_DENIED is libcurl's code 67, which is why 67 appears in the expected prefix.
    const Failure failure = network(CURLE_LOGIN_DENIED); // never met by the launcher
    const std::string text = causeText(failure);
    // rfind at position 0 tests for a prefix: the text must be the code's prefix followed by the
    // failure's detail. The detail must also be non-empty, so the prefix alone would not pass.
    EXPECT_EQ(text.rfind("Ağ hatası (67): ", 0), 0u) << text;
    EXPECT_EQ(text.substr(std::string("Ağ hatası (67): ").size()), failure.detail);
    EXPECT_FALSE(failure.detail.empty());
}

// Only this machine's own failures end an attempt without trying the other source.
TEST(FailureKinds, LocalOnesAreThisMachines)
{
    using K = FailureKind;
    // Disk, memory, placement and cancel failures are local; every server or transfer failure in
    // the second list is not.
    for (K kind : { K::Disk, K::Memory, K::NotPlaced, K::Cancelled })
        EXPECT_TRUE(isLocal(kind)) << failureKindName(kind);
    for (K kind :
        { K::Network, K::HttpStatus, K::InsecureRedirect, K::UnsupportedRedirect, K::TooLong, K::Corrupt })
        EXPECT_FALSE(isLocal(kind)) << failureKindName(kind);
}

TEST(FailureKinds, DescriptionNamesTheKindAndEveryValueSet)
{
    // The log form is the kind's name followed by key=value pairs for the fields that are set.
    // Here those are transport 7 (CURLE_COULDNT_CONNECT), the errno, and the quoted file and
    // detail; a bare status failure shows only its status.
    Failure failure = network(CURLE_COULDNT_CONNECT, ECONNREFUSED).about("data/a.pak");
    EXPECT_EQ(describeFailure(failure),
        "network transport=7 errno=" + std::to_string(ECONNREFUSED) + " file=\"data/a.pak\" detail=\""
            + failure.detail + "\"");
    EXPECT_EQ(describeFailure(Failure::status(404)), "http-status status=404");
}

} // namespace
} // namespace tarvo2
