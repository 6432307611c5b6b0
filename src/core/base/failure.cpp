// Every Turkish sentence of a failure that the player can read is made here.
#include "core/base/failure.h"

#include "core/base/display_text.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

namespace tarvo2 {

namespace {

// Shared by CURLE_FILESIZE_EXCEEDED and FailureKind::TooLong, so the libcurl size limit and an
// over-long answer read alike.
const char* const kTooLongText = "Sunucunun yanıtı beklenenden uzun";

// Maps a libcurl result code to a Turkish sentence. CURLE_OK gives an empty string, and codes
// without a case fall through to the generic line after the switch.
std::string transportText(int code, const std::string& libraryText)
{
    switch (CURLcode(code)) {
    case CURLE_OK:
        return {};
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "Adresin protokolü desteklenmiyor";
    case CURLE_URL_MALFORMAT:
        return "Adres geçersiz";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "Vekil sunucunun adı çözülemedi";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Sunucu adı çözülemedi; internet bağlantınızı denetleyin";
    case CURLE_COULDNT_CONNECT:
        return "Sunucuya bağlanılamadı";
    case CURLE_WEIRD_SERVER_REPLY:
        return "Sunucunun yanıtı anlaşılamadı";
    // HTTP/2, HTTP/3 and QUIC protocol errors all share one sentence.
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
        return "Sunucuyla iletişimde protokol hatası oluştu";
    case CURLE_PARTIAL_FILE:
        return "Aktarım yarıda kesildi";
    case CURLE_RANGE_ERROR:
        return "Sunucu dosyanın istenen kısmını göndermedi";
    case CURLE_WRITE_ERROR:
        return "Dosya diske yazılamadı";
    case CURLE_READ_ERROR:
        return "Dosya okunamadı";
    case CURLE_OUT_OF_MEMORY:
        return "Bellek yetersiz";
    case CURLE_OPERATION_TIMEDOUT:
        return "Sunucu yanıt vermedi (zaman aşımı)";
    case CURLE_ABORTED_BY_CALLBACK:
        return "Aktarım iptal edildi";
    case CURLE_TOO_MANY_REDIRECTS:
        return "Çok fazla yönlendirme";
    case CURLE_GOT_NOTHING:
        return "Sunucu boş yanıt verdi";
    case CURLE_SEND_ERROR:
        return "Sunucuya veri gönderilemedi; bağlantı koptu";
    case CURLE_RECV_ERROR:
        return "Sunucudan veri alınamadı; bağlantı koptu";
    case CURLE_BAD_CONTENT_ENCODING:
        return "Sunucunun sıkıştırılmış yanıtı açılamadı";
    case CURLE_FILESIZE_EXCEEDED:
        return kTooLongText;
    // Failures to set up TLS are worded apart from the certificate verification failures in the
    // next group.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
        return "Güvenli bağlantı kurulamadı";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return "Sunucunun güvenlik sertifikası doğrulanamadı";
    // A trust store or CRL file that cannot be read is told apart from a server certificate that
    // fails the check.
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
        return "Güvenilir sertifika listesi okunamadı";
    case CURLE_PROXY:
        return "Vekil sunucu hatası";
    case CURLE_FAILED_INIT:
        return "Bağlantı hazırlanamadı";
    default:
        break;
    }
    // Last resort: libcurl's own English text, with the code for a support request.
    return "Ağ hatası (" + std::to_string(code) + "): " + libraryText;
}

// A proxy that failed is named, so that the player looks at the proxy and not at the site.
std::string proxyText(const Failure& failure)
{
    // Every proxy sentence ends with the proxy's host and port in parentheses, e.g. "
    // (proxy.local:3128)".
    const std::string name = " (" + failure.proxy + ")";
    // Any HttpStatus failure about a proxy is read as the proxy asking for credentials, whatever
    // the status number is.
    if (failure.kind == FailureKind::HttpStatus)
        return "Vekil sunucu kullanıcı adı ve parola istiyor" + name;
    // For other kinds, a nonzero httpStatus is reported as the proxy's answer: 502 reads "Vekil
    // sunucu bağlantıyı kurmadı: HTTP 502 (host:port)".
    if (failure.httpStatus)
        return "Vekil sunucu bağlantıyı kurmadı: HTTP " + std::to_string(failure.httpStatus) + name;
    switch (CURLcode(failure.transportCode)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "Vekil sunucunun adı çözülemedi" + name;
    case CURLE_COULDNT_CONNECT:
        // The system's ECONNREFUSED separates a proxy that refused from one that could not be
        // reached at all.
        if (failure.systemError == ECONNREFUSED)
            return "Vekil sunucu bağlantıyı reddetti" + name;
        return "Vekil sunucuya bağlanılamadı" + name;
    case CURLE_OPERATION_TIMEDOUT:
        return "Vekil sunucu yanıt vermedi (zaman aşımı)" + name;
    default:
        return "Vekil sunucu hatası" + name;
    }
}

// A failed connection is told more precisely by the operating system's reason.
std::string networkText(const Failure& failure)
{
    // Any failure that names a proxy is told as a proxy failure, before the direct-connection
    // cases are looked at.
    if (!failure.proxy.empty())
        return proxyText(failure);
    // Only a failed connect is refined by errno; every other transport code goes straight to
    // transportText.
    if (failure.transportCode == CURLE_COULDNT_CONNECT) {
        switch (failure.systemError) {
        case ECONNREFUSED:
            return "Sunucu bağlantıyı reddetti";
        case ENETUNREACH:
        case ENETDOWN:
            return "İnternet bağlantısı yok";
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return "Sunucuya ulaşılamıyor";
        case ETIMEDOUT:
            // A system timeout on connect reuses the libcurl timeout sentence, so both kinds of
            // timeout read the same.
            return transportText(CURLE_OPERATION_TIMEDOUT, failure.detail);
        default:
            break;
        }
    }
    // detail holds libcurl's English text and appears only in the generic fallback for codes
    // without a Turkish sentence.
    return transportText(failure.transportCode, failure.detail);
}

} // namespace

bool isDiskFull(const Failure& failure)
{
    // EDQUOT counts as full too, since the player's quota on the disk is used up.
    return failure.kind == FailureKind::Disk
        && (failure.systemError == ENOSPC || failure.systemError == EDQUOT);
}

bool isLocal(FailureKind kind)
{
    // Cancelled counts as local: another server would end the same way, because the launcher
    // itself is ending.
    return kind == FailureKind::Disk || kind == FailureKind::Memory || kind == FailureKind::NotPlaced
        || kind == FailureKind::Cancelled;
}

std::string errnoText(int err)
{
    // Each errno a player is likely to meet has its own Turkish sentence; EACCES and EPERM, EMFILE
    // and ENFILE each share one.
    switch (err) {
    case ENOSPC:
        return "Diskte yeterli boş yer yok";
    case EDQUOT:
        return "Disk kotası doldu";
    case EACCES:
    case EPERM:
        return "Erişim izni yok";
    case ENOENT:
        return "Dosya ya da klasör bulunamadı";
    case EROFS:
        return "Disk salt okunur";
    case EISDIR:
        return "Dosyanın yerinde bir klasör var";
    case ENOTDIR:
        return "Yoldaki bir öğe klasör değil";
    case EEXIST:
        return "Dosya zaten var";
    case ENOTEMPTY:
        return "Klasör boş değil";
    case EIO:
        return "Disk okunurken ya da yazılırken bir giriş/çıkış hatası oluştu";
    case EMFILE:
    case ENFILE:
        return "Açık dosya sınırına ulaşıldı";
    case ENAMETOOLONG:
        return "Dosya adı çok uzun";
    case EBUSY:
        return "Dosya ya da klasör kullanımda";
    case ETXTBSY:
        return "Dosya çalışan bir program tarafından kullanılıyor";
    case ELOOP:
        return "Yolda çok fazla sembolik bağlantı var";
    case EFBIG:
        return "Dosya çok büyük";
    case ENOMEM:
        return "Bellek yetersiz";
    case EXDEV:
        return "Dosya başka bir diske taşınamaz";
    case EINVAL:
        return "Geçersiz işlem";
    case EAGAIN:
        return "Kaynak geçici olarak kullanılamıyor";
    case EINTR:
        return "İşlem kesildi";
    case ENOEXEC:
        return "Dosya bu sistemde çalıştırılabilen bir program değil";
    default:
        break;
    }
    // A text for every errno a player can meet is above; anything else keeps the system's words.
    char buffer[256];
    // The result is assigned to a const char*, so this is the GNU strerror_r, which may return a
    // static string instead of filling buffer; the code therefore uses text, not buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return std::string("Sistem hatası ") + std::to_string(err) + ": " + text;
}

// Gives the cause alone; failureText puts the subject before it for the kinds that need one.
std::string causeText(const Failure& failure)
{
    switch (failure.kind) {
    case FailureKind::Network:
        return networkText(failure);
    case FailureKind::HttpStatus:
        // A proxy's refusal is worded as a proxy problem, not as the site's status.
        if (!failure.proxy.empty())
            return proxyText(failure);
        return "HTTP " + std::to_string(failure.httpStatus);
    case FailureKind::InsecureRedirect:
        return "Güvenli bağlantıdan güvensiz bir adrese yönlendirme reddedildi";
    case FailureKind::UnsupportedRedirect:
        return "Desteklenmeyen bir adrese yönlendirme reddedildi";
    case FailureKind::TooLong:
        return kTooLongText;
    case FailureKind::Corrupt:
        return "dosya bozuk indi";
    case FailureKind::Disk:
        // A disk failure with no errno falls back to the same words as CURLE_WRITE_ERROR.
        return failure.systemError ? errnoText(failure.systemError) : "Dosya diske yazılamadı";
    case FailureKind::Memory:
        // Memory and Cancelled reuse the libcurl sentences, so local and transfer versions of
        // these failures read the same.
        return transportText(CURLE_OUT_OF_MEMORY, {});
    case FailureKind::NotPlaced:
        return "dosya yerine konamadı";
    case FailureKind::Cancelled:
        return transportText(CURLE_ABORTED_BY_CALLBACK, {});
    case FailureKind::ListBroken:
        return kManifestBroken;
    case FailureKind::ListNamesOwnFile:
        // With detail "bin/run" this reads: dosya listesi bozuk: "bin/run" launcher'ın kendi
        // dosyası.
        return std::string(kManifestBroken) + ": \"" + failure.detail + "\" launcher'ın kendi dosyası";
    case FailureKind::ReleaseUnsigned:
        return "Dosya listesinin imzası geçersiz";
    case FailureKind::ReleaseOlder:
        return "Dosya listesi eski bir sürüm";
    case FailureKind::ReleaseExpired:
        return "Dosya listesinin süresi dolmuş";
    case FailureKind::Blocked:
        return "yerinde launcher'ın kurmadığı \"" + failure.detail + "\" duruyor; onu taşıyın ya da silin";
    case FailureKind::NoGameFolder:
        return "Oyun klasörü bulunamadı.";
    case FailureKind::NoSpace:
        // Both sizes go through sizeText: needed 1500000000 and free 200000000 read "1.50 GB
        // gerekli, 200.0 MB boş".
        return "Diskte yeterli yer yok: " + sizeText(double(failure.bytesNeeded)) + " gerekli, "
            + sizeText(double(failure.bytesFree)) + " boş";
    case FailureKind::GameStart:
        // A system refusal takes precedence; without one, detail already holds the Turkish reason.
        return failure.systemError ? errnoText(failure.systemError) : failure.detail;
    case FailureKind::FolderBusy:
        return "Başka bir launcher bu oyun klasörünü güncelliyor.";
    }
    // Reached only for a value outside the enum, because every named kind returns above.
    return {};
}

std::string failureText(const Failure& failure)
{
    // These kinds already form a whole sentence, so nothing is put before them.
    switch (failure.kind) {
    case FailureKind::NoGameFolder:
    case FailureKind::NoSpace:
    case FailureKind::FolderBusy:
    // A refused release was reached; the sentence says why it is not taken.
    case FailureKind::ReleaseUnsigned:
    case FailureKind::ReleaseOlder:
    case FailureKind::ReleaseExpired:
        return causeText(failure);
    case FailureKind::GameStart:
        // Only game start failures get their own subject here.
        return "Oyun başlatılamadı: " + causeText(failure);
    default:
        break;
    }
    // A failure tied to a game file names that file; without a file, the failure is put as the
    // server being out of reach.
    if (!failure.file.empty())
        return failure.file + " indirilemedi: " + causeText(failure);
    return "Sunucuya ulaşılamadı: " + causeText(failure);
}

const char* failureKindName(FailureKind kind)
{
    // Adding a FailureKind needs a case here as well as in causeText; "?" appears only for an
    // out-of-range value.
    switch (kind) {
    case FailureKind::Network:
        return "network";
    case FailureKind::HttpStatus:
        return "http-status";
    case FailureKind::InsecureRedirect:
        return "insecure-redirect";
    case FailureKind::UnsupportedRedirect:
        return "unsupported-redirect";
    case FailureKind::TooLong:
        return "too-long";
    case FailureKind::Corrupt:
        return "corrupt";
    case FailureKind::Disk:
        return "disk";
    case FailureKind::Memory:
        return "memory";
    case FailureKind::NotPlaced:
        return "not-placed";
    case FailureKind::Cancelled:
        return "cancelled";
    case FailureKind::ListBroken:
        return "list-broken";
    case FailureKind::ListNamesOwnFile:
        return "list-names-own-file";
    case FailureKind::ReleaseUnsigned:
        return "release-unsigned";
    case FailureKind::ReleaseOlder:
        return "release-older";
    case FailureKind::ReleaseExpired:
        return "release-expired";
    case FailureKind::Blocked:
        return "blocked";
    case FailureKind::NoGameFolder:
        return "no-game-folder";
    case FailureKind::NoSpace:
        return "no-space";
    case FailureKind::GameStart:
        return "game-start";
    case FailureKind::FolderBusy:
        return "folder-busy";
    }
    return "?";
}

std::string describeFailure(const Failure& failure)
{
    // Fields are added in a fixed order and only when set, e.g. a 404 about data/a.pak reads:
    // http-status status=404 file="data/a.pak".
    std::string line = failureKindName(failure.kind);
    if (failure.httpStatus)
        line += " status=" + std::to_string(failure.httpStatus);
    if (failure.transportCode)
        line += " transport=" + std::to_string(failure.transportCode);
    if (failure.systemError)
        line += " errno=" + std::to_string(failure.systemError);
    if (!failure.file.empty())
        line += " file=\"" + failure.file + "\"";
    // needed and free are written for NoSpace even when they are zero, and never for other kinds.
    if (failure.kind == FailureKind::NoSpace)
        line += " needed=" + std::to_string(failure.bytesNeeded)
            + " free=" + std::to_string(failure.bytesFree);
    if (!failure.proxy.empty())
        line += " proxy=\"" + failure.proxy + "\"";
    // detail comes last; for Network it carries libcurl's English words, which the log keeps as
    // they are.
    if (!failure.detail.empty())
        line += " detail=\"" + failure.detail + "\"";
    return line;
}

} // namespace tarvo2
