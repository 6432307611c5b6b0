// tarvo2-seal: the publisher's side of launcher self-updates. Makes a signing key pair, seals a
// launcher bundle with the private key, packs it into the archive that the manifest offers, and
// checks a seal the way the launcher does.

#include "core/base/failure.h"
#include "core/disk/atomic_file.h"
#include "selfupdate/archive.h"
#include "selfupdate/seal.h"

#include "common/options.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tarvo2;

namespace {

// The help text: printed alone on stdout for --help, and after the problem line on stderr for a
// usage error. The exit codes it lists (0, 1, 2) are the ones usageError, fail and the commands
// return.
const char* const kUsage
    = "Kullanım: tarvo2-seal KOMUT BAĞIMSIZ_DEĞİŞKENLER\n"
      "\n"
      "Başlatıcının kendini güncellemesinde yayımcının tarafı: bir imza anahtar çifti\n"
      "üretir, başlatıcı paketini özel anahtarla mühürler, dosya listesinin sunduğu zip\n"
      "arşivine koyar ve bir mührü başlatıcının denetlediği gibi denetler.\n"
      "\n"
      "Komutlar:\n"
      "  keygen ÖZEL.pem AÇIK.pem       yeni bir Ed25519 anahtar çifti üretir (özel\n"
      "                                 anahtarı yalnızca sahibi okuyabilir)\n"
      "  seal PAKET.app --key ÖZEL.pem  paketi mühürler\n"
      "  pack PAKET.app ÇIKTI.zip       paketi zip arşivine koyar\n"
      "  verify PAKET.app [--pubkey AÇIK.pem]\n"
      "                                 mührü denetler (anahtar verilmezse derlemeye\n"
      "                                 gömülü anahtar kullanılır)\n"
      "\n"
      "Seçenekler:\n"
      "  --help                         Bu yardımı gösterir.\n"
      "  --version                      Sürümü gösterir.\n"
      "\n"
      "Çıkış durumu:\n"
      "  0    tamamlandı\n"
      "  1    başarısız; nedeni standart hataya yazılır\n"
      "  2    hatalı kullanım\n";

// The wrong command line named in one line, then the help.
int usageError(const std::string& problem)
{
    std::fprintf(stderr, "tarvo2-seal: %s\n\n%s", problem.c_str(), kUsage);
    return 2;
}

// A failure while running, as opposed to a wrong command line: the message goes to stderr without
// the help text, and the status is 1.
int fail(const std::string& message)
{
    std::fprintf(stderr, "tarvo2-seal: %s\n", message.c_str());
    return 1;
}

// Writes a new file that must not exist yet, with the given mode from its first byte on.
bool writeNewFile(const std::string& path, const std::string& bytes, mode_t mode, std::string* error)
{
    // O_EXCL turns an existing file into a refusal instead of overwriting it. The mode is passed
    // at creation, so the file never exists with wider permissions; the umask may narrow it, and
    // the fchmod below sets it exactly.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error
            = path + " yazılamadı: " + (errno == EEXIST ? std::string("dosya zaten var") : errnoText(errno));
        return false;
    }
    if (!writeAll(fd, bytes)) {
        *error = path + " yazılamadı: " + errnoText(errno);
        close(fd);
        // The partial file is removed, so a later attempt does not meet it as an existing file
        // under O_EXCL.
        unlink(path.c_str());
        return false;
    }
    // The fsync comes before success is reported, so the key is on disk once the command says it
    // was written. An error from close also counts as a failed write.
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0) {
        *error = path + " yazılamadı: " + errnoText(errno);
        unlink(path.c_str());
        return false;
    }
    return true;
}

int keygen(const std::string& privatePath, const std::string& publicPath)
{
    std::string error;
    auto keys = generateSealKeys(&error);
    if (!keys)
        return fail(error);
    // The public key is written only after the private one succeeds. If the public write fails,
    // the private file is unlinked so no half pair is left, and the comma expression keeps ok
    // false.
    bool ok = writeNewFile(privatePath, keys->privatePem, 0600, &error)
        && (writeNewFile(publicPath, keys->publicPem, 0644, &error) || (unlink(privatePath.c_str()), false));
    // The private PEM is wiped from memory on both paths, before the result is looked at.
    OPENSSL_cleanse(keys->privatePem.data(), keys->privatePem.size());
    if (!ok)
        return fail(error);
    std::printf("Anahtar çifti yazıldı. Özel anahtar: %s (yalnızca sahibi okuyabilir), açık anahtar: %s\n",
        privatePath.c_str(), publicPath.c_str());
    return 0;
}

int seal(const std::string& bundle, const std::string& keyPath)
{
    std::string pem;
    // The key file is read with a 64 KiB limit. Any read that fails under it is reported only as
    // unreadable.
    if (!readWholeFile(keyPath, pem, 64 * 1024))
        return fail(keyPath + " okunamadı");
    std::string error;
    bool ok = sealBundle(bundle, pem, &error);
    // The PEM is wiped whether or not sealing succeeded.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!ok)
        return fail(error);
    std::printf("%s mühürlendi.\n", bundle.c_str());
    return 0;
}

int pack(const std::string& bundle, const std::string& zipPath)
{
    std::string error;
    if (!packDirectory(bundle, zipPath, &error))
        return fail(error);
    std::printf("%s arşivi yazıldı.\n", zipPath.c_str());
    return 0;
}

int verify(const std::string& bundle, const std::string* keyPath)
{
    std::string pem;
    if (keyPath) {
        if (!readWholeFile(*keyPath, pem, 64 * 1024))
            return fail(*keyPath + " okunamadı");
    } else {
        // Without --pubkey, the key built into this program is used. An empty result means the
        // build has none, and verification is refused rather than attempted.
        pem = trustedPublicKey();
        if (pem.empty())
            return fail("bu derlemede güvenilir anahtar yok; --pubkey ile bir açık anahtar verin");
    }
    std::string error;
    if (!verifySeal(bundle, pem, &error))
        return fail("mühür geçersiz: " + error);
    std::printf("%s: mühür geçerli.\n", bundle.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The program name is dropped, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usageError("bir komut gerekli");
    const std::string& command = args[0];
    // --help and --version count only when they stand alone. With more arguments, they fall
    // through to the command lookup and are rejected as unknown commands.
    if (args.size() == 1 && (command == "--help" || command == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() == 1 && command == "--version") {
        std::printf("tarvo2-seal %s\n", TARVO2_VERSION);
        return 0;
    }

    // Each command with its operands and the one option it takes.
    struct Command {
        std::string name;
        size_t operands;
        std::string usage; // what it needs, for the line that says it is missing
        std::string option; // empty: none
    };
    const std::vector<Command> commands = {
        { "keygen", 2, "keygen, ÖZEL.pem ve AÇIK.pem ister", {} },
        { "seal", 1, "seal, PAKET.app ve --key ÖZEL.pem ister", "--key" },
        { "pack", 2, "pack, PAKET.app ve ÇIKTI.zip ister", {} },
        { "verify", 1, "verify, PAKET.app ister", "--pubkey" },
    };
    const auto found
        = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == command; });
    if (found == commands.end())
        return usageError("bilinmeyen komut: " + command);

    // Holds the value of the command's one option: --key for seal, --pubkey for verify. keygen and
    // pack register no option.
    std::optional<std::string> key;
    std::vector<tools::Option> table;
    if (!found->option.empty())
        table.push_back(tools::valued(found->option, [&key](const std::string& value) { key = value; }));
    const tools::CommandLine line = tools::parseCommandLine(table, { args.begin() + 1, args.end() }, true);
    if (line.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (line.problem)
        return usageError(*line.problem);
    const std::vector<std::string>& operands = line.positional;
    // The operand count must match exactly; for example, "pack A.app" with one operand prints
    // pack's line. --key is required for seal, while --pubkey stays optional for verify.
    if (operands.size() != found->operands || (command == "seal" && !key))
        return usageError(found->usage);

    if (command == "keygen")
        return keygen(operands[0], operands[1]);
    if (command == "seal")
        return seal(operands[0], *key);
    if (command == "pack")
        return pack(operands[0], operands[1]);
    // Only verify can reach here, since the lookup matched one of the four names. A missing
    // --pubkey passes null, which selects the built-in key.
    return verify(operands[0], key ? &*key : nullptr);
}
